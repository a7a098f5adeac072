// The words the dashboard and the devices section give a disk, in the real window: a solid-state disk
// without health data (the seek-penalty query alone tells it) is SSD, a removable stick USB, on its volume's
// card and on its own; and the dashboard's health card follows what the devices section has just read,
// without its own 重新整理.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { HEALTH, makeMachine } from './machines.mjs';
import { closeWindow, openWindow } from './page.mjs';

const GB = 1e9;

function description(health1) {
  return {
    system: { elevated: true },
    health: { ata_good: HEALTH.ata_good, ata_worn: { ...HEALTH.ata_warning, rotation: 7200 } },
    disks: [
      { size: 250 * GB, model: 'Crucial MX500 250GB', serial: 'MX-1', bus: 'sata', ssd: true },
      { size: 1000 * GB, model: 'WDC WD10EZEX', serial: 'WD-1', bus: 'sata', health: health1 },
      { size: 32 * GB, model: 'SanDisk Ultra', serial: 'SD-1', bus: 'usb', removable: true, ssd: true },
    ],
    volumes: [
      { letter: 'C', disk: 0, offset: 1048576, label: 'SYSTEM', filesystem: 'NTFS', total_bytes: 200 * GB, free_bytes: 50 * GB },
      { letter: 'D', disk: 1, offset: 1048576, label: 'DATA', filesystem: 'NTFS', total_bytes: 900 * GB, free_bytes: 300 * GB },
      { letter: 'F', disk: 2, offset: 1048576, label: 'STICK', filesystem: 'FAT32', total_bytes: 30 * GB, free_bytes: 20 * GB },
    ],
  };
}

describe('the words for a disk', { timeout: 300_000 }, () => {
  let xvfb;
  let app;
  let machine;
  const badges = () =>
    app.page.evaluate(() => Array.from(document.querySelectorAll('#dash-drives .drive-card')).map((c) => [c.dataset.letter, c.querySelector('.drive-title + span').textContent]));
  const diskCards = () =>
    app.page.evaluate(() =>
      Array.from(document.querySelectorAll('#devices-list .disk-card')).map((c) => [
        c.querySelector('.disk-meta').textContent.split(' • ').pop(),
        c.querySelector('.health-text').textContent,
      ]),
    );
  const healthCard = () =>
    app.page.evaluate(() => [document.getElementById('health-ok-count').textContent, document.getElementById('health-warn-count').textContent]);

  before(async () => {
    machine = makeMachine(description('ata_good'));
    ({ xvfb, app } = await openWindow({ machine }));
  });
  after(() => closeWindow({ xvfb, app }));

  test('a solid-state disk is SSD and a removable stick USB, on the volume cards and the disk cards', async () => {
    assert.deepEqual(await badges(), [['C:', 'SSD'], ['D:', 'HDD'], ['F:', 'USB']]);
    await app.page.click('#nav-devices');
    await app.page.waitForSelector('#devices-list .disk-card');
    assert.deepEqual((await diskCards()).map((c) => c[0]), ['SSD', 'HDD', 'USB']);
    await app.screenshot('disk-words-devices');
  });

  test("the dashboard's health card follows the devices section's reading", async () => {
    await app.page.click('#nav-dashboard');
    assert.deepEqual(await healthCard(), ['1 顆磁碟', '0 顆磁碟']);
    // The disk has worn since the dashboard read it; the devices section reads it again.
    makeMachine(description('ata_worn'), machine);
    await app.clearSent();
    await app.page.click('#nav-devices');
    await app.page.waitForFunction(() => /注意/.test(document.querySelector('#devices-list .disk-card[data-index="1"] .health-text')?.textContent || ''), null, {
      timeout: 60_000,
    });
    const worn = (await diskCards())[1][1];
    assert.match(worn, /^健康度 \d+% 注意/);
    await app.page.click('#nav-dashboard');
    assert.deepEqual(await healthCard(), ['0 顆磁碟', '1 顆磁碟']);
    // Only the devices section asked.
    assert.deepEqual((await app.sentCommands()).filter((c) => c.name === 'list_disks').map((c) => c.args), [{ withSmart: true }]);
    await app.screenshot('disk-words-dashboard-follows');
  });
});
