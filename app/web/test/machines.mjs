// Machine descriptions made for the page tests: sparse disk images of the sizes wanted, S.M.A.R.T. and
// NVMe health blocks written by the project's fixture script, folders for folder volumes.
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, ftruncateSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { config, demoMachine, temporaryFolder } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const healthScript = path.join(root, 'tests', 'fixtures', 'make_health_blocks.py');

// makeMachine({disks, volumes, system, health}, file) -> the description's path (`file`: rewrite that
// machine in place instead; the program reads it afresh at its next query).
//   disks[i].size: the image's size in bytes (a sparse file; default 1 MiB); disks[i].health: the name of a
//   case of `health` for an ATA (smart) or NVMe (nvme_health_log) disk; every other key is the
//   description's own. volumes[i].folder is created. health: {name: case} as make_health_blocks.py takes.
export function makeMachine({ disks = [], volumes = [], system = {}, health = {} }, file) {
  const dir = file ? path.dirname(file) : temporaryFolder('velmora-machine-');
  if (Object.keys(health).length) {
    writeFileSync(path.join(dir, 'health.json'), JSON.stringify(health));
    execFileSync('python3', [healthScript, path.join(dir, 'health.json'), path.join(dir, 'health')]);
  }
  const described = disks.map((d, i) => {
    const { size = 1 << 20, health: name, ...rest } = d;
    const image = `disk${i}.img`;
    const fd = openSync(path.join(dir, image), 'w');
    ftruncateSync(fd, size);
    closeSync(fd);
    const disk = { image, ...rest };
    if (name) {
      const kind = health[name] && health[name].kind;
      if (kind === 'nvme') disk.nvme_health_log = `health/${name}.nvme.bin`;
      else if (kind === 'ata')
        disk.smart = {
          identify: `health/${name}.identify.bin`,
          data: `health/${name}.data.bin`,
          thresholds: `health/${name}.thresholds.bin`,
        };
      else throw new Error('no health case ' + name);
    }
    return disk;
  });
  for (const v of volumes) if (v.folder) mkdirSync(path.join(dir, v.folder), { recursive: true });
  const out = file || path.join(dir, 'machine.json');
  writeFileSync(out, JSON.stringify({ disks: described, volumes, system }, null, 2));
  return out;
}

const GB = 1e9;
const TB = 1e12;

// Health blocks of every state: ATA good, warning and critical; NVMe good, warning and critical.
export const HEALTH = {
  // A healthy hard disk with more rows worth listing than the card lists (12): ids 8 and 10 have a raw
  // value of 0 and are not critical, so they are left out; 198 and 199 come after the twelfth.
  ata_good: {
    kind: 'ata',
    rotation: 7200,
    attributes: [
      [1, 200, 200, 12], [3, 180, 175, 3041], [4, 100, 100, 1203], [5, 200, 200, 0], [7, 200, 200, 1],
      [8, 100, 100, 0], [9, 87, 87, 9876], [10, 100, 100, 0], [12, 100, 100, 1180], [192, 200, 200, 57],
      [193, 200, 200, 2311], [194, 114, 100, 36], [196, 200, 200, 0], [197, 200, 200, 0], [198, 100, 253, 0],
      [199, 200, 200, 3],
    ],
    thresholds: [[1, 51], [3, 21], [5, 140], [7, 51], [10, 51], [197, 0]],
  },
  // A solid-state disk with 8 reallocated sectors and 2.5 TB written (241 counts 512-byte units).
  ata_warning: {
    kind: 'ata',
    rotation: 1,
    attributes: [[5, 100, 100, 8], [9, 99, 99, 2000], [194, 67, 50, 33], [241, 99, 99, 4882812500]],
    thresholds: [[5, 10]],
  },
  // Reallocated sectors below the maker's threshold: the attribute is failing.
  ata_critical: {
    kind: 'ata',
    rotation: 5400,
    attributes: [[5, 9, 9, 3], [9, 90, 90, 43000], [197, 100, 100, 2]],
    thresholds: [[5, 10]],
  },
  nvme_good: {
    kind: 'nvme', percentage_used: 40, temperature_k: 318, available_spare: 100, spare_threshold: 10,
    data_units_written: 2000000, power_on_hours: 5000, power_cycles: 300, unsafe_shutdowns: 12,
  },
  nvme_warning: { kind: 'nvme', percentage_used: 92, available_spare: 100, spare_threshold: 10, temperature_k: 310 },
  nvme_critical: { kind: 'nvme', critical_warning: 4, available_spare: 100, spare_threshold: 10, percentage_used: 10, temperature_k: 320 },
};

// Text that would be markup if it were placed as markup.
export const MARKUP_LABEL = '<img src=x onerror="window.__pwned=1">';
export const MARKUP_MODEL = '<b>Evil</b><script>window.__pwned=2</script>';

// The elevated machine of the dashboard and devices tests: eight disks (every health state, a USB stick
// whose bridge blocks health data, a disk that cannot be opened for health data), and volumes of every
// kind the dashboard tells apart.
export function richMachine() {
  return {
    system: { elevated: true, os_version: [10, 0, 22631] },
    health: HEALTH,
    disks: [
      { size: TB, model: 'WDC WD10EZEX-08WN4A0', serial: 'WD-WCC6Y7KJ1234', bus: 'sata', health: 'ata_good' },
      { size: TB, model: 'Samsung SSD 870 EVO 1TB', serial: 'S6PTNZ0R123456', bus: 'sata', health: 'ata_warning' },
      { size: 4 * TB, model: 'ST4000DM004-2CV104', serial: 'ZFN0ABCD', bus: 'sata', health: 'ata_critical' },
      { size: 2 * TB, model: 'Samsung SSD 980 PRO 2TB', serial: 'S69ENF0R654321', bus: 'nvme', logical_sector: 4096, health: 'nvme_good' },
      { size: 512 * GB, model: 'WD_BLACK SN770 500GB', serial: '22517Z800123', bus: 'nvme', health: 'nvme_warning' },
      { size: 256 * GB, model: 'KIOXIA EXCERIA 256GB', serial: '', bus: 'nvme', health: 'nvme_critical' },
      { size: 32 * GB, model: '', serial: '', bus: 'usb', removable: true },
      { size: 500 * GB, model: MARKUP_MODEL, serial: '"><svg onload=alert(1)>', bus: 'sata', deny_open: true, health: 'ata_good' },
    ],
    volumes: [
      { letter: 'C', disk: 0, offset: 1048576, label: '系統', filesystem: 'NTFS', total_bytes: 500 * GB, free_bytes: 100 * GB },
      { letter: 'D', disk: 1, offset: 1048576, label: MARKUP_LABEL, filesystem: 'NTFS', total_bytes: 1000 * GB, free_bytes: 140 * GB },
      { letter: 'E', disk: 1, offset: 2097152, label: '', filesystem: 'FAT32', total_bytes: 64 * GB, free_bytes: 48 * GB },
      { letter: 'F', disk: 2, offset: 1048576, total_bytes: 0, free_bytes: 0 },
      { letter: 'G', folder: 'nas', label: 'NAS', filesystem: 'NTFS', drive_type: 'remote', total_bytes: 4 * TB, free_bytes: 1 * TB },
      { letter: 'H', disk: 6, offset: 1048576, label: 'KINGSTON', filesystem: 'FAT32', total_bytes: 32 * GB, free_bytes: 30 * GB },
      { letter: 'V', folder: 'vhd', label: '虛擬', filesystem: 'NTFS', drive_type: 'fixed', total_bytes: 20 * GB, free_bytes: 5 * GB },
    ],
  };
}

// Without administrator rights: three disks whose health the program does not read, two volumes.
export function plainMachine() {
  return {
    system: { elevated: false, relaunch: 'cancel' },
    health: { ata_good: HEALTH.ata_good, nvme_good: HEALTH.nvme_good },
    disks: [
      { size: TB, model: 'WDC WD10EZEX-08WN4A0', serial: 'WD-1', bus: 'sata', health: 'ata_good' },
      { size: 2 * TB, model: 'Samsung SSD 980 PRO 2TB', serial: 'S-2', bus: 'nvme', health: 'nvme_good' },
      { size: 64 * GB, model: 'SanDisk Ultra', serial: 'U-3', bus: 'usb', removable: true },
    ],
    volumes: [
      { letter: 'C', disk: 0, offset: 1048576, label: 'Windows', filesystem: 'NTFS', total_bytes: 900 * GB, free_bytes: 300 * GB },
      { letter: 'D', disk: 1, offset: 1048576, label: '資料', filesystem: 'NTFS', total_bytes: 2 * TB, free_bytes: 1.5 * TB },
    ],
  };
}

// The demo machine (demo/make-demo-machine) as a description of the test's own: its disk read in place
// (the image is only ever opened for reading), E: a fresh empty folder to restore into. `change(description,
// dir)` adds faults, disks and volumes before it is written. Gives {file, dir, contents} (contents.json of the
// demo machine: every file put on C: with its size, SHA-256 and whether it was deleted), or null when the
// demo machine is not built.
export function demoBasedMachine(change) {
  const demo = demoMachine();
  if (!demo) return null;
  const demoDir = path.dirname(config.machine);
  const dir = temporaryFolder('velmora-machine-');
  for (const d of demo.disks) {
    d.image = path.resolve(demoDir, d.image);
    if (d.smart) for (const k of Object.keys(d.smart)) d.smart[k] = path.resolve(demoDir, d.smart[k]);
  }
  for (const v of demo.volumes) {
    if (!v.folder) continue;
    v.folder = path.join(dir, v.folder);
    mkdirSync(v.folder, { recursive: true });
  }
  if (change) change(demo, dir);
  const file = path.join(dir, 'machine.json');
  writeFileSync(file, JSON.stringify(demo, null, 2));
  const contents = JSON.parse(readFileSync(path.join(demoDir, 'contents.json'), 'utf8'));
  return { file, dir, contents };
}

// A sparse disk image of `size` bytes in `dir`; gives its path.
export function sparseImage(dir, name, size) {
  const file = path.join(dir, name);
  const fd = openSync(file, 'w');
  ftruncateSync(fd, size);
  closeSync(fd);
  return file;
}

// A machine whose disk 0 is a volume made by one of the ntfs-3g fixture scripts (tests/fixtures/`script`), made
// once per build folder into the fixture folder `folder` as `image` with its manifest.json: the whole disk as
// C:, described further by `disk`, and E: a fresh folder to restore into. Gives {file, dir, manifest}, or null
// when it cannot be made here (it needs root and FUSE).
function fuseVolumeMachine(script, folder, image, disk) {
  if (process.getuid && process.getuid() !== 0) return null;
  if (!existsSync('/dev/fuse')) return null;
  const out = path.join(config.fixtures || temporaryFolder('velmora-fixtures-'), folder);
  execFileSync('python3', [path.join(root, 'tests', 'fixtures', script), out], { stdio: ['ignore', 'ignore', 'inherit'] });
  const dir = temporaryFolder('velmora-machine-');
  mkdirSync(path.join(dir, 'restore'));
  const description = {
    disks: [{ image: path.join(out, image), ...disk }],
    volumes: [
      { letter: 'C', disk: 0, offset: 0 },
      { letter: 'E', folder: path.join(dir, 'restore'), label: 'BACKUP', filesystem: 'NTFS', drive_type: 'fixed' },
    ],
    system: { elevated: true },
  };
  const file = path.join(dir, 'machine.json');
  writeFileSync(file, JSON.stringify(description, null, 2));
  return { file, dir, manifest: JSON.parse(readFileSync(path.join(out, 'manifest.json'), 'utf8')) };
}

// The library's volume (tests/fixtures/make_library_ntfs.py): files of every category, deleted ones, a folder
// of 1,000 sub-folders.
export function libraryMachine() {
  return fuseVolumeMachine('make_library_ntfs.py', 'library-ntfs', 'library.img', { model: 'Library Disk', serial: 'LIB-1' });
}

// The volume of names that would read as others (tests/fixtures/make_hostile_names_ntfs.py), on a disk whose
// model holds a right-to-left override too.
export function namesMachine() {
  return fuseVolumeMachine('make_hostile_names_ntfs.py', 'hostile-names-ntfs', 'names.img', { model: 'Names\u202eDisk', serial: 'NAMES-1' });
}

// The volume on which a later file took clusters of deleted files (tests/fixtures/make_reused_ntfs.py).
export function reusedMachine() {
  return fuseVolumeMachine('make_reused_ntfs.py', 'reused-ntfs', 'reused.img', { model: 'Reused Disk', serial: 'REUSED-1' });
}

// The volume whose files keep their bytes elsewhere: cloud placeholders, a deduplicated file and others
// (tests/fixtures/make_elsewhere_ntfs.py).
export function elsewhereMachine() {
  return fuseVolumeMachine('make_elsewhere_ntfs.py', 'elsewhere-ntfs', 'elsewhere.img', { model: 'Cloud Disk', serial: 'CLOUD-1' });
}

// The volume whose files and folders, live and deleted, carry times of their own in 2023 and 2024
// (tests/fixtures/make_times_ntfs.py); `image` is its disk, for The Sleuth Kit to read.
export function timesMachine() {
  const m = fuseVolumeMachine('make_times_ntfs.py', 'times-ntfs', 'times.img', { model: 'Times Disk', serial: 'TIMES-1' });
  return m && { ...m, image: JSON.parse(readFileSync(m.file, 'utf8')).disks[0].image };
}

// A disk dense with small bitmap headers, one every 64 bytes: the deep scan carves `records` files from it
// (ids follow the offsets: the record with id k starts at byte 64 k; the one at every eighth id lies on a
// sector boundary). Each header is a whole one (pixel-data offset, info header, planes, bit count) whose
// bytes begin no other signature, so the carver finds exactly these. Made once per build folder. Every read of the disk waits `delayMs`, so that a scan
// lasts long enough to be watched. Gives the description's path.
export function denseMachine(records = 2_000_000, delayMs = 0) {
  const out = path.join(config.fixtures || temporaryFolder('velmora-fixtures-'), 'dense-bmp');
  mkdirSync(out, { recursive: true });
  const image = path.join(out, `dense-whole-${records}.img`);
  const size = records * 64;
  let made = false;
  try {
    made = statSync(image).size === size;
  } catch {
    // not made yet
  }
  if (!made) {
    const buf = Buffer.alloc(size);
    for (let i = 0; i < records; i++) {
      const o = i * 64;
      buf[o] = 0x42; // "BM"
      buf[o + 1] = 0x4d;
      buf[o + 3] = 2 + ((i * 7) % 29); // size = b1 * 256 + b2 * 65536, both bytes 2 to 30
      buf[o + 4] = 2 + ((i * 13) % 29);
      buf[o + 10] = 54; // pixel data after the 14-byte file header and the 40-byte info header
      buf[o + 14] = 40;
      buf[o + 18] = 1; // 257 x -1 pixels (a top-down row)
      buf[o + 19] = 1;
      buf.fill(0xff, o + 22, o + 26);
      buf[o + 26] = 1; // one plane of 24 bits a pixel
      buf[o + 28] = 24;
    }
    const part = image + '.' + process.pid;
    writeFileSync(part, buf);
    renameSync(part, image);
  }
  const dir = temporaryFolder('velmora-machine-');
  mkdirSync(path.join(dir, 'restore'));
  const file = path.join(dir, 'machine.json');
  writeFileSync(
    file,
    JSON.stringify({
      disks: [{ image, model: 'Dense Disk', serial: 'DENSE-1', faults: delayMs ? [{ lba: 0, count: size / 512, delay_ms: delayMs }] : [] }],
      volumes: [{ letter: 'E', folder: path.join(dir, 'restore'), label: 'BACKUP', filesystem: 'NTFS', drive_type: 'fixed' }],
      system: { elevated: true },
    }),
  );
  return file;
}

// The reference tools live in the system folders, which a test's PATH may lack.
const toolEnv = { ...process.env, PATH: (process.env.PATH || '') + ':/usr/sbin:/sbin' };

// A small disk formatted by mkntfs and mounted for writing through ntfs-3g: a folder volume over `mount`
// lies on this disk, as a folder on another partition of it would. Gives {image, mount, unmount}, or null
// when it cannot be made here (it needs root and FUSE). The mount is undone by unmount() and, at the
// latest, when the test process ends; its folder is no harness temporary, so that nothing removes files
// through a mount still in place.
export function mountedNtfsDisk(label, size = 8 << 20) {
  if (process.getuid && process.getuid() !== 0) return null;
  if (!existsSync('/dev/fuse')) return null;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'velmora-ntfs-'));
  const image = path.join(dir, 'disk.img');
  const mount = path.join(dir, 'mnt');
  mkdirSync(mount);
  const fd = openSync(image, 'w');
  ftruncateSync(fd, size);
  closeSync(fd);
  execFileSync('mkntfs', ['-q', '-F', '-Q', '-L', label, image], { env: toolEnv, stdio: 'ignore' });
  execFileSync('ntfs-3g', ['-o', 'noatime', image, mount], { env: toolEnv, stdio: 'ignore' });
  let mounted = true;
  const unmount = () => {
    if (!mounted) return;
    for (const args of [[mount], ['-l', mount]]) {
      try {
        execFileSync('umount', args, { env: toolEnv, stdio: 'ignore' });
        mounted = false;
        break;
      } catch {
        // busy: lazily next
      }
    }
    if (!mounted) rmSync(dir, { recursive: true, force: true });
  };
  process.on('exit', unmount);
  return { image, mount, unmount };
}
