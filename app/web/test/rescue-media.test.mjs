// The rescue media section in the real window over the stand-in Windows tools (tests/tools/wintool.py): a
// real recovery image made with wimlib, a stick image formatted with mkfs.fat. The readiness report in
// each of its states, the candidate sticks, the programs that go onto the stick, the confirmation
// answered both ways, a whole build onto the stick, a failed step, a cancel and the refused starts.
//
// The program looks for the rescue programs beside its own executable, so the test runs a copy of it from
// a folder of its own, with stand-in programs beside it; the built program's folder is left alone.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { config, temporaryFolder } from './harness.mjs';
import { mountedNtfsDisk } from './machines.mjs';
import { answeredAll, clearNotices, clippedElements, closeWindow, notices, openWindow, waitForNotice, waitUntil } from './page.mjs';

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const MiB = 1 << 20;
const GiB = 1 << 30;
const STICK_BYTES = 2 * GiB + 16 * MiB;
const TOOLS = ['reagentc.exe', 'dism.exe', 'bcdedit.exe', 'diskpart.exe'];
const WINRE = '\\\\?\\GLOBALROOT\\device\\harddisk0\\partition4\\Recovery\\WindowsRE';
const READY = '環境就緒：Windows RE 10.0.22621.1，偵測到 2 支可用的隨身碟。';
const STEPS = [
  '從 Windows 修復環境取出開機映像…',
  '掛載映像…',
  '把 Velmora 放進映像…',
  '從映像裡取出開機管理程式…',
  '寫回映像（這一步最久，請勿拔除裝置）…',
  '格式化 D:（D: OLDSTICK）…',
  '複製開機檔與映像到隨身碟…',
  '建立開機設定資料 (BCD)…',
];
const log = (n) => STEPS.slice(0, n).map((t, i) => `[${i + 1}/8] ${t}`);

const sh = (script) => execFileSync('sh', ['-c', script], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
const q = (p) => `'${p}'`;
const put = (file, text) => {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
};

// The machine: C: the system folder with the stand-in tools, P: the folder the program runs from; disk 0
// the stick to build on (its volume D: derived from its partition table), disk 1 a stick of 1 GiB, disk 2
// a stick with a volume without label or file system and a fixed volume beside it.
function makeRescueMachine(root) {
  const sys32 = path.join(root, 'c', 'Windows', 'System32');
  mkdirSync(sys32, { recursive: true });
  for (const name of TOOLS) {
    copyFileSync(path.join(source, 'tests', 'tools', 'wintool.py'), path.join(sys32, name));
    chmodSync(path.join(sys32, name), 0o755);
  }
  const tree = path.join(root, 'winre-tree');
  put(path.join(tree, 'Windows', 'System32', 'winpeshl.ini'), '[LaunchApps]\r\nold.exe\r\n');
  put(path.join(tree, 'Windows', 'Boot', 'PCAT', 'bootmgr'), 'BIOS boot manager');
  put(path.join(tree, 'Windows', 'Boot', 'EFI', 'bootmgfw.efi'), 'UEFI boot manager');
  put(path.join(tree, 'Windows', 'Boot', 'DVD', 'PCAT', 'boot.sdi'), 'RAM disk descriptor');
  const wim = path.join(root, 'recovery', 'Recovery', 'WindowsRE', 'Winre.wim');
  mkdirSync(path.dirname(wim), { recursive: true });
  sh(`wimlib-imagex capture ${q(tree)} ${q(wim)} WinRE >/dev/null`);
  const stick = path.join(root, 'stick.img');
  sh(
    `truncate -s ${STICK_BYTES} ${q(stick)} && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q ${q(stick)} && ` +
      `mkfs.fat -F 32 -n OLDSTICK --offset 2048 ${q(stick)} ${(STICK_BYTES / 512 - 2048) / 2} >/dev/null 2>&1`,
  );
  sh(`truncate -s 1M ${q(path.join(root, 'small.img'))} && truncate -s 8G ${q(path.join(root, 'raw.img'))}`);

  // The program runs from here, with the two rescue programs beside it.
  const program = path.join(root, 'prog');
  mkdirSync(program);
  copyFileSync(config.velmora, path.join(program, 'velmora'));
  chmodSync(path.join(program, 'velmora'), 0o755);
  return { sys32, stick, program };
}

function description(root, { elevated = true, tools = {}, removable = [true, true, true], systemOnDisk2 = false } = {}) {
  // The system drive as a volume of disk 2, the program's folder full: a scan of disk 2 leaves the work files
  // no place.
  const system = systemOnDisk2
    ? [
        { letter: 'C', disk: 2, offset: 6 * GiB, length: GiB, label: 'SYSTEM', filesystem: 'NTFS', drive_type: 'fixed' },
        { letter: 'P', folder: path.join(root, 'prog'), drive_type: 'fixed', free_bytes: 0 },
      ]
    : [
        { letter: 'C', folder: path.join(root, 'c'), drive_type: 'fixed' },
        { letter: 'P', folder: path.join(root, 'prog'), drive_type: 'fixed' },
      ];
  return {
    disks: [
      { image: 'stick.img', removable: removable[0], bus: 'usb', model: 'USB Stick' },
      { image: 'small.img', removable: removable[1], bus: 'usb', model: 'Tiny Stick' },
      { image: 'raw.img', removable: removable[2], bus: 'usb', model: 'Card Reader' },
    ],
    derive_volumes: true,
    volumes: [
      ...system,
      { letter: 'E', disk: 1, label: 'TINY', filesystem: 'FAT32', total_bytes: GiB, free_bytes: GiB },
      { letter: 'F', disk: 2, offset: MiB, length: 4 * GiB, label: '', filesystem: '' },
      { letter: 'V', disk: 2, offset: 5 * GiB, label: 'DATA', filesystem: 'NTFS', drive_type: 'fixed' },
    ],
    system: { elevated, windows_folder: path.join(root, 'c', 'Windows') },
    globalroot: { '\\\\?\\GLOBALROOT\\device\\harddisk0\\partition4': path.join(root, 'recovery') },
    tools: { log: path.join(root, 'tools.log'), winre_version: '10.0.22621.1', ...tools },
  };
}

// What the section shows.
function section(app) {
  return app.page.evaluate(() => {
    const box = document.getElementById('rescue-status');
    const button = document.getElementById('rescue-btn');
    return {
      ready: box.dataset.ready,
      message: box.querySelector('.rescue-message') ? box.querySelector('.rescue-message').textContent : box.textContent.trim(),
      winre: box.querySelector('.rescue-winre') ? box.querySelector('.rescue-winre').textContent : null,
      work: box.querySelector('.rescue-work') ? box.querySelector('.rescue-work').textContent : null,
      targets: Array.from(document.querySelectorAll('#rescue-targets .media-target')).map((row) => {
        const radio = row.querySelector('input');
        return [
          row.querySelector('.target-name').textContent,
          row.querySelector('.target-detail').textContent,
          radio.value,
          radio.disabled,
          radio.checked,
          row.querySelector('.target-small') ? row.querySelector('.target-small').textContent : null,
          ...(row.querySelector('.target-refused') ? [row.querySelector('.target-refused').textContent] : []),
        ];
      }),
      empty: document.querySelector('#rescue-targets .media-target') ? null : document.getElementById('rescue-targets').textContent,
      payloads: Array.from(document.querySelectorAll('#rescue-payloads li')).map((li) =>
        li.querySelector('.payload-name') ? [li.dataset.payload, li.querySelector('.payload-name').textContent, li.querySelector('.payload-note').textContent] : [li.textContent],
      ),
      button: [button.textContent, button.disabled],
    };
  });
}

function card(app) {
  return app.page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).classList.contains('hidden');
    const bar = document.getElementById('rescue-bar');
    return {
      outcome: document.getElementById('rescue-progress-card').dataset.outcome || null,
      spinner: shown('rescue-spinner'),
      icon: shown('rescue-done-icon') ? document.getElementById('rescue-done-icon').className : null,
      bar: Array.from(bar.classList).find((c) => /^bg-(teal|emerald|rose|amber)-/.test(c)),
      width: bar.style.width,
      current: document.getElementById('rescue-current').textContent,
      step: document.getElementById('rescue-step').textContent,
      log: Array.from(document.getElementById('rescue-log').children).map((l) => l.textContent),
      error: shown('rescue-error') ? document.getElementById('rescue-error').textContent : null,
      cancel: shown('rescue-cancel'),
    };
  });
}

const names = async (app) => (await app.sentCommands()).map((c) => c.name);

describe('the rescue media section', { timeout: 400_000 }, () => {
  let xvfb;
  let root;
  let files;
  let machine;
  let app;
  let confirmShot = null;
  const describeMachine = (options) => writeFileSync(machine, JSON.stringify(description(root, options), null, 2));
  // Re-detects and waits until the readiness answer is drawn.
  const redetect = async () => {
    await app.clearSent();
    await app.page.evaluate(() => {
      document.getElementById('rescue-status').dataset.ready = '';
    });
    await app.page.click('#rescue-refresh');
    await app.page.waitForFunction(() => document.getElementById('rescue-status').dataset.ready !== '');
    // The programs list follows the readiness answer.
    await app.page.waitForFunction(() => window.__velmoraHarness.sent.some((c) => c.name === 'rescue_media_payloads' && c.answered), null, { timeout: 60_000 });
    await answeredAll(app);
  };
  const choose = async (disk) => {
    await app.page.check(`#rescue-targets input[value="${disk}"]`);
    await app.page.waitForFunction((d) => {
      const row = document.querySelector(`#rescue-targets .media-target[data-disk="${d}"]`);
      return row && row.dataset.chosen === 'true' && document.getElementById('rescue-btn').textContent === '開始製作';
    }, disk);
  };
  // Presses 開始製作 and answers the confirmation box: 'ok', 'escape' or 'cancel' (the Cancel button).
  const startBuild = async (how) => {
    await app.page.click('#rescue-btn');
    const id = await app.waitForWindow('Velmora');
    if (!confirmShot) confirmShot = await app.screenshotScreen('rescue-media-confirm');
    assert.equal(await app.page.evaluate(() => document.getElementById('rescue-btn').disabled), true, 'no second start while the box is open');
    await app.xdotool('windowfocus', '--sync', id);
    if (how === 'ok') await app.xdotool('key', 'Return');
    else if (how === 'escape') await app.xdotool('key', 'Escape');
    else await app.xdotool('key', 'Tab', 'Return');
    await app.waitForWindowGone('Velmora');
  };
  const confirmations = () => app.page.evaluate(() => window.__confirmTexts.splice(0));
  // A deep scan of disk `index`, stopped at once: its source is the disk being recovered from then on.
  const scanOf = async (index) => {
    const started = await app.invoke('start_scan', { options: { target: { kind: 'physical', index }, mode: 'deep' } });
    assert.ok(!('err' in started), JSON.stringify(started));
    await app.invoke('cancel_scan', {});
    await waitUntil(
      async () => ['cancelled', 'completed', 'failed'].includes((await app.invoke('scan_progress', {})).ok.phase),
      'the scan to end',
    );
  };
  const waitForEnd = () =>
    app.page.waitForFunction(() => !!document.getElementById('rescue-progress-card').dataset.outcome, null, { timeout: 60_000 });

  before(async () => {
    root = temporaryFolder('velmora-media-');
    files = makeRescueMachine(root);
    machine = path.join(root, 'machine.json');
    describeMachine();
    put(path.join(files.program, 'velmora-native.exe'), 'native program');
    put(path.join(files.program, 'velmora-cli.exe'), 'console program');
    ({ xvfb, app } = await openWindow({ machine, program: path.join(files.program, 'velmora'), args: ['--tab', 'rescue-media'] }));
    await app.page.waitForFunction(() => document.getElementById('rescue-status').dataset.ready === 'true');
    // Every confirmation text is kept for the test; the native box still opens and answers.
    await app.page.evaluate(() => {
      window.__confirmTexts = [];
      const native = window.confirm;
      window.confirm = (text) => {
        window.__confirmTexts.push(text);
        return native(text);
      };
    });
  });
  after(() => closeWindow({ xvfb, app }));

  test('ready: the sticks with their letters, labels, disks and sizes, the programs, no stick chosen yet', async () => {
    await app.page.waitForSelector('#rescue-payloads [data-payload]');
    assert.deepEqual(await section(app), {
      ready: 'true',
      message: READY,
      winre: `Windows RE 10.0.22621.1 · ${WINRE}`,
      work: '製作時的暫存資料夾：C:\\VelmoraMedia',
      targets: [
        ['D: OLDSTICK', 'PhysicalDrive0 · FAT32 · 2.0 GB', '0', false, false, null],
        ['E: TINY', 'PhysicalDrive1 · FAT32 · 1.0 GB', '1', true, false, '容量不足（需 2 GB）'],
        ['F: (無標籤)', 'PhysicalDrive2 · RAW · 4.0 GB', '2', false, false, null],
      ],
      empty: null,
      payloads: [
        ['found', 'velmora-native.exe', '圖形介面'],
        ['found', 'velmora-cli.exe', '文字介面（保底）'],
      ],
      button: ['請先選擇隨身碟', true],
    });
    assert.equal(await app.page.isVisible('#rescue-progress-card'), false);
    assert.equal(await app.page.isVisible('#rescue-cancel'), false);
    assert.deepEqual(await clippedElements(app), []);
    await app.screenshot('rescue-media-ready');
    await app.page.click('#theme-toggle');
    await app.page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
    await app.screenshot('rescue-media-ready-light');
    await app.page.click('#theme-toggle');

    // A stick too small cannot be chosen; a click on its row changes nothing.
    await app.clearSent();
    await app.page.click('#rescue-targets .media-target[data-disk="1"]', { force: true });
    await answeredAll(app);
    assert.deepEqual(await names(app), []);
    assert.deepEqual((await section(app)).button, ['請先選擇隨身碟', true]);

    // Pressing the disabled button's action anyway: the page's own refusal.
    await clearNotices(app);
    await app.page.evaluate(() => document.getElementById('rescue-btn').removeAttribute('disabled'));
    await app.page.click('#rescue-btn');
    await waitForNotice(app, '請先選擇要製作的隨身碟', 'warning');
    assert.deepEqual(await names(app), []);
  });

  test('choosing a stick detects again and enables the start; Cancel and Escape in the box send nothing', async () => {
    await app.clearSent();
    await choose(0);
    assert.deepEqual((await app.sentCommands()).slice(0, 1).map((c) => c.name), ['rescue_media_status']);
    assert.deepEqual((await section(app)).button, ['開始製作', false]);
    for (const how of ['cancel', 'escape']) {
      await clearNotices(app);
      await app.clearSent();
      await startBuild(how);
      await answeredAll(app);
      assert.deepEqual(await names(app), ['rescue_media_status'], how);
      assert.deepEqual(await notices(app), [], how);
      assert.deepEqual((await section(app)).button, ['開始製作', false], how);
      assert.equal(await app.page.isVisible('#rescue-progress-card'), false, how);
    }
    assert.deepEqual(await confirmations(), Array(2).fill(
      [
        '即將清除以下裝置上的所有資料：',
        '',
        '    D:  OLDSTICK',
        '    PhysicalDrive0 · FAT32 · 2.0 GB',
        '',
        '這顆磁碟上所有分割區都會被刪除，無法復原。',
        '確認這是一支可以犧牲的空隨身碟嗎？',
      ].join('\n'),
    ));
  });

  test('a whole build onto the stick: eight steps, their log, the outcome, the stick detected again', async () => {
    // The write-back waits until the test has looked at the running build, however loaded the machine.
    const writeBack = path.join(root, 'write-back-may-go');
    rmSync(writeBack, { force: true });
    describeMachine({
      tools: {
        rules: [
          { tool: 'dism.exe', match: '/mount-wim', delay_ms: 5000, act: true },
          { tool: 'dism.exe', match: '/commit', wait_for: writeBack, act: true },
        ],
      },
    });
    await clearNotices(app);
    await app.clearSent();
    await app.holdAnswers('start_rescue_media', 1);
    await startBuild('ok');
    await app.page.waitForFunction(() => window.__velmoraHarness.held.length > 0);
    assert.deepEqual((await section(app)).button, ['開始製作', true], 'no second start while the first is under way');
    await app.releaseAnswers();
    await waitForNotice(app, '開始製作救援媒體，請勿拔除裝置', 'info');
    const sent = await app.sentCommands();
    assert.deepEqual(sent.filter((c) => c.name === 'start_rescue_media'), [
      { name: 'start_rescue_media', args: { options: { diskIndex: 0, targetLabel: 'D: OLDSTICK' } } },
    ]);

    // Detecting again while the build runs (from the mount to the write-back: the stick is not formatted
    // yet) keeps the start disabled.
    await app.page.waitForFunction(() => /^第 [2-5] \/ 8 步$/.test(document.getElementById('rescue-step').textContent));
    await redetect();
    assert.deepEqual((await section(app)).button, ['開始製作', true]);

    await app.page.waitForFunction(() => document.getElementById('rescue-step').textContent === '第 5 / 8 步');
    const running = await card(app);
    assert.deepEqual(running, {
      outcome: null, spinner: true, icon: null, bar: 'bg-teal-500', width: '50%',
      current: STEPS[4], step: '第 5 / 8 步', log: log(5), error: null, cancel: true,
    });
    assert.deepEqual((await section(app)).button, ['開始製作', true]);
    await clearNotices(app);
    await app.page.evaluate(() => document.getElementById('content').scrollTo(0, 1e6));
    assert.deepEqual(await clippedElements(app), []);
    await app.screenshot('rescue-media-running');
    writeFileSync(writeBack, '');

    await waitForEnd();
    await waitForNotice(app, '救援媒體製作完成', 'success');
    assert.deepEqual(await card(app), {
      outcome: 'done', spinner: false, icon: 'fa-solid fa-circle-check text-emerald-500', bar: 'bg-emerald-500', width: '100%',
      current: '完成。D: 已經可以開機，從它開機後會自動啟動 Velmora。', step: '第 8 / 8 步', log: log(8), error: null, cancel: false,
    });
    // The section is detected again: the stick now carries the new volume.
    await app.page.waitForFunction(() => document.querySelector('#rescue-targets .media-target[data-disk="0"] .target-name').textContent === 'D: VELMORA');
    assert.deepEqual((await section(app)).button, ['開始製作', false]);
    await clearNotices(app);
    await app.page.evaluate(() => document.getElementById('content').scrollTo(0, 1e6));
    await app.screenshot('rescue-media-done');

    // The stick: the boot files and the image holding both programs.
    const stickFiles = sh(`MTOOLS_SKIP_CHECK=1 mdir -/ -b -i ${q(files.stick + '@@1048576')} ::/`);
    for (const f of ['::/bootmgr', '::/boot/boot.sdi', '::/boot/BCD', '::/sources/boot.wim', '::/EFI/Boot/bootx64.efi'])
      assert.ok(stickFiles.split('\n').some((l) => l.toLowerCase() === f.toLowerCase()), f + ' in\n' + stickFiles);
    const wim = path.join(root, 'stick-boot.wim');
    const out = path.join(root, 'stick-boot');
    sh(`MTOOLS_SKIP_CHECK=1 mcopy -n -i ${q(files.stick + '@@1048576')} ::/sources/boot.wim ${q(wim)}`);
    sh(`wimlib-imagex apply ${q(wim)} 1 ${q(out)} >/dev/null`);
    assert.equal(readFileSync(path.join(out, 'Velmora', 'velmora-native.exe'), 'utf8'), 'native program');
    assert.equal(readFileSync(path.join(out, 'Velmora', 'velmora-cli.exe'), 'utf8'), 'console program');
    rmSync(out, { recursive: true, force: true });
  });

  test('a failed step: its number, the red outcome, the error with its line breaks, the log kept', async () => {
    describeMachine({
      tools: {
        rules: [
          { tool: 'dism.exe', match: '/mount-wim', delay_ms: 800, act: true },
          { tool: 'dism.exe', match: '/commit', exit: 0, stdout: 'Error: 0x80070070\n\nThere is not enough space on the disk.\n' },
        ],
      },
    });
    await choose(0);
    await clearNotices(app);
    await startBuild('ok');
    await waitForNotice(app, '開始製作救援媒體，請勿拔除裝置', 'info');
    // A new build starts from the running look, not from the last outcome.
    const start = await card(app);
    assert.deepEqual([start.outcome, start.spinner, start.icon, start.bar, start.error, start.cancel], [null, true, null, 'bg-teal-500', null, true]);
    await waitForEnd();
    await waitForNotice(app, '救援媒體製作失敗', 'error');
    assert.deepEqual(await card(app), {
      outcome: 'failed', spinner: false, icon: 'fa-solid fa-triangle-exclamation text-rose-500', bar: 'bg-rose-500', width: '50%',
      current: '製作失敗', step: '第 5 / 8 步', log: log(5), cancel: false,
      error: 'DISM 失敗：\nError: 0x80070070\nThere is not enough space on the disk.',
    });
    assert.equal(await app.page.evaluate(() => getComputedStyle(document.getElementById('rescue-error')).whiteSpace), 'pre-wrap');
    await app.page.evaluate(() => document.getElementById('content').scrollTo(0, 1e6));
    assert.deepEqual(await clippedElements(app), []);
    await app.screenshot('rescue-media-failed');
  });

  test('a cancel stops the build after the step in hand and ends as a warning, not as a failure', async () => {
    // The cancel comes while the second step (the image's mount) is in hand, which lasts long enough for a
    // loaded machine to deliver the click inside it.
    describeMachine({ tools: { rules: [{ tool: 'dism.exe', match: '/mount-wim', delay_ms: 10000, act: true }] } });
    await choose(0);
    await clearNotices(app);
    await startBuild('ok');
    await app.page.waitForFunction(() => document.getElementById('rescue-step').textContent === '第 2 / 8 步');
    await app.clearSent();
    await app.page.click('#rescue-cancel');
    await waitForNotice(app, '已要求中止，目前這一步跑完才會停下', 'warning');
    assert.ok((await names(app)).includes('cancel_rescue_media'));
    await waitForEnd();
    await waitForNotice(app, '救援媒體製作已中止', 'warning');
    const end = await card(app);
    assert.deepEqual(end, {
      outcome: 'cancelled', spinner: false, icon: 'fa-solid fa-circle-stop text-amber-500', bar: 'bg-amber-500', width: '25%',
      current: '製作已中止', step: '第 3 / 8 步', log: log(3), error: null, cancel: false,
    });
    assert.ok(!(await notices(app)).some((n) => n.kind === 'error' || n.kind === 'success'));
    await app.screenshot('rescue-media-cancelled');
  });

  test('starts the program refuses: a stick beside a fixed volume; the programs missing', async () => {
    describeMachine();
    await redetect();
    // A stick without label or file system goes by its letter alone.
    await choose(2);
    await clearNotices(app);
    await app.clearSent();
    await startBuild('ok');
    await waitForNotice(app, 'PhysicalDrive2 上有固定磁碟區，拒絕格式化。', 'error');
    assert.deepEqual((await app.sentCommands()).filter((c) => c.name === 'start_rescue_media'), [
      { name: 'start_rescue_media', args: { options: { diskIndex: 2, targetLabel: 'F:' } } },
    ]);
    assert.equal((await confirmations()).at(-1).split('\n').slice(2, 4).join('\n'), '    F:  (無標籤)\n    PhysicalDrive2 · RAW · 4.0 GB');
    assert.deepEqual((await section(app)).button, ['開始製作', false]);

    // One program missing: listed in red; both missing: the start is refused with their names.
    const native = path.join(files.program, 'velmora-native.exe');
    const cli = path.join(files.program, 'velmora-cli.exe');
    rmSync(native);
    await redetect();
    assert.deepEqual((await section(app)).payloads, [
      ['found', 'velmora-cli.exe', '文字介面（保底）'],
      ['missing', 'velmora-native.exe', '找不到'],
    ]);
    rmSync(cli);
    await redetect();
    assert.deepEqual((await section(app)).payloads, [
      ['missing', 'velmora-native.exe', '找不到'],
      ['missing', 'velmora-cli.exe', '找不到'],
    ]);
    await choose(0);
    await clearNotices(app);
    await startBuild('ok');
    await waitForNotice(app, '找不到要放進映像的程式（缺少 velmora-native.exe、velmora-cli.exe）。請確認它們跟主程式在同一個資料夾。', 'error');
    put(native, 'native program');
    put(cli, 'console program');
  });

  test('the readiness report in each state keeps the start disabled, even with a stick chosen', async () => {
    await choose(0);
    const dism = path.join(files.sys32, 'dism.exe');
    const states = [
      ['recovery environment off', { tools: { winre: 'disabled' } }, null,
        '這台機器的 Windows 修復環境 (Windows RE) 沒有啟用，或映像已被移除。可以用系統管理員命令提示字元執行 `reagentc /enable` 之後再試。'],
      ['a tool missing', {}, 'dism', '系統缺少必要工具：dism.exe。這些是 Windows 內建元件，缺少代表系統檔案已受損。'],
      ['not elevated', { elevated: false }, null, '需要管理員權限才能讀取 Windows RE 映像。請以管理員身分重新啟動。'],
      ['no stick of 2 GB', { removable: [false, true, false] }, null, '偵測到的隨身碟容量不足。需要至少 2 GB。'],
    ];
    for (const [name, options, remove, message] of states) {
      describeMachine(options);
      if (remove) renameSync(dism, dism + '.away');
      try {
        await redetect();
        const s = await section(app);
        assert.deepEqual([s.ready, s.message, s.winre], [
          'false', message, options.elevated === false || options.tools ? null : `Windows RE 10.0.22621.1 · ${WINRE}`,
        ], name);
        assert.equal(s.button[1], true, name);
        if (name !== 'no stick of 2 GB') assert.equal(s.button[0], '開始製作', name);
        if (name === 'recovery environment off') await app.screenshot('rescue-media-not-ready');
      } finally {
        if (remove) renameSync(dism + '.away', dism);
      }
    }
    // The chosen stick is no longer a stick: nothing is chosen.
    assert.deepEqual((await section(app)).targets, [['E: TINY', 'PhysicalDrive1 · FAT32 · 1.0 GB', '1', true, false, '容量不足（需 2 GB）']]);
    assert.deepEqual((await section(app)).button, ['請先選擇隨身碟', true]);

    describeMachine({ removable: [false, false, false] });
    await redetect();
    const none = await section(app);
    assert.deepEqual([none.ready, none.message, none.empty, none.button],
      ['false', '沒有偵測到可卸除裝置。請插入一支容量至少 2 GB 的 USB 隨身碟。', '沒有偵測到可卸除裝置。請插入一支容量至少 2 GB 的 USB 隨身碟。', ['請先選擇隨身碟', true]]);
  });

  test('the disk being recovered: the scanned stick refused, the work files without a place; told before any box', async () => {
    describeMachine();
    await redetect();
    assert.equal((await section(app)).work, '製作時的暫存資料夾：C:\\VelmoraMedia');

    // The stick itself is being recovered: listed with why, not to be chosen.
    await scanOf(0);
    await redetect();
    const stick = await section(app);
    // The stick was built on before: its label is the build's.
    assert.deepEqual(stick.targets[0].slice(1), [
      'PhysicalDrive0 · FAT32 · 2.0 GB', '0', true, false, null,
      'D: 是目前正在救援的磁碟（PhysicalDrive0），格式化會清除所有要救回的資料，不能拿來製作救援媒體。請改用另一支隨身碟。',
    ]);
    assert.equal(stick.ready, 'true');
    await app.screenshot('rescue-media-scanned-stick');

    // The system drive lies on the disk being recovered and nothing else has room: not ready, and why.
    describeMachine({ systemOnDisk2: true });
    await scanOf(2);
    await redetect();
    const none = await section(app);
    const problem =
      '系統磁碟 C: 位於正在救援的磁碟（PhysicalDrive2）上，製作救援媒體的暫存檔（約 1.1 GB）不能寫在那裡，其他固定磁碟也沒有足夠的空間。' +
      '請接上另一顆至少有 1.1 GB 可用空間的外接硬碟後重新偵測，或等這次救援完成、不再需要掃描結果時再製作。';
    assert.deepEqual([none.ready, none.message, none.work], ['false', problem, null]);
    assert.deepEqual(none.button, ['請先選擇隨身碟', true]);
    assert.deepEqual(await clippedElements(app), []);
    await app.screenshot('rescue-media-no-work-place');

    // A start pressed anyway is told the reason and opens no box.
    await choose(0);
    await confirmations();
    await clearNotices(app);
    await app.clearSent();
    await app.page.evaluate(() => document.getElementById('rescue-btn').removeAttribute('disabled'));
    await app.page.click('#rescue-btn');
    await waitForNotice(app, problem, 'error');
    assert.ok(!(await names(app)).includes('start_rescue_media'));
    assert.deepEqual(await confirmations(), []);
    describeMachine();
    await scanOf(1);
  });

  test('a stick whose image file lies on the disk being recovered: listed with why, before any box', async (t) => {
    const data = mountedNtfsDisk('DATA', 24 * MiB);
    if (!data) return t.skip('needs root and FUSE');
    try {
      // Disk 3 a data disk; disk 4 a virtual stick whose image is a file on that disk's volume.
      const stick = path.join(data.mount, 'virtual-stick.img');
      sh(
        `truncate -s ${STICK_BYTES} ${q(stick)} && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q ${q(stick)} && ` +
          `mkfs.fat -F 32 -n VIRTUAL --offset 2048 ${q(stick)} ${(STICK_BYTES / 512 - 2048) / 2} >/dev/null 2>&1`,
      );
      const m = description(root);
      m.disks.push({ image: data.image, model: 'Data Disk', serial: 'DATA-1' });
      m.disks.push({ image: stick, removable: true, bus: 'usb', model: 'Virtual Stick' });
      writeFileSync(machine, JSON.stringify(m, null, 2));
      const row = () =>
        app.page.evaluate(() => {
          const r = document.querySelector('#rescue-targets .media-target[data-disk="4"]');
          return r && [r.querySelector('input').disabled, r.querySelector('.target-refused') ? r.querySelector('.target-refused').textContent : null];
        });
      await redetect();
      assert.deepEqual(await row(), [false, null]);

      await scanOf(3);
      await redetect();
      const [disabled, refused] = await row();
      assert.equal(disabled, true);
      assert.match(
        refused,
        /^[A-Z]:（PhysicalDrive4）是虛擬磁碟，它的映像檔存放在正在救援的磁碟（PhysicalDrive3）上，格式化會寫到要救回的資料，不能拿來製作救援媒體。請改用另一支隨身碟。$/,
      );
      assert.deepEqual(await clippedElements(app), []);
      await app.screenshot('rescue-media-virtual-stick-on-scanned-disk');
    } finally {
      describeMachine();
      await scanOf(1);
      data.unmount();
    }
  });

  test('a stick pulled out before the start: told, detected again, nothing chosen', async () => {
    describeMachine();
    await redetect();
    await choose(0);
    await confirmations();
    describeMachine({ removable: [false, true, true] });
    await clearNotices(app);
    await app.clearSent();
    await app.page.click('#rescue-btn');
    await waitForNotice(app, '選中的裝置已經不在了，請重新偵測', 'warning');
    await app.page.waitForFunction(() => !document.querySelector('#rescue-targets .media-target[data-disk="0"]'));
    assert.deepEqual((await section(app)).button, ['請先選擇隨身碟', true]);
    assert.ok(!(await names(app)).includes('start_rescue_media'));
    assert.deepEqual(await confirmations(), []);
  });
});
