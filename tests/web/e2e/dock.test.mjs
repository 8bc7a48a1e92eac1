// The settings dock in headless Chromium against the real korvane-overlay: saving to the
// settings file, open overlay pages following the edits, adding sources to (fake) OBS, and
// the status line across a restart of the program. Also makes the README's screenshots.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import {
  missing, tempHome, startSim, startObs, startOverlay, launchBrowser, openPage, cleanup, until,
  ROOT,
} from './harness.mjs';

const skip = missing() || false;

// Dock instrumentation: the times of slider movements and of settings saves.
const RECORD_EDITS = `
  window.__inputs = [];
  window.__puts = [];
  document.addEventListener('input', (e) => {
    if (e.target.type === 'range') window.__inputs.push(performance.now());
  }, true);
  const fetch0 = window.fetch;
  window.fetch = function (url, init) {
    if (init && init.method === 'PUT') window.__puts.push(performance.now());
    return fetch0.apply(this, arguments);
  };
`;

describe('settings dock against the program', { skip }, () => {
  let home;
  let sim;
  let obs;
  let ov;
  let browser;
  let dock;
  let panel;
  before(async () => {
    home = await tempHome();
    sim = await startSim();
    obs = await startObs(home, { scene: 'Stream', inputs: ['Korvane – Video'] });
    ov = await startOverlay({ home, korvane: sim.addr });
    browser = await launchBrowser();
    dock = await openPage(browser, ov.origin + '/dock', { size: { width: 420, height: 560 }, init: RECORD_EDITS });
    panel = await openPage(browser, ov.origin + '/panel', { size: { width: 900, height: 300 } });
    await dock.locator('#metrics .metric').first().waitFor();
    // A reload would lose this; the panel must follow the dock without one.
    await panel.evaluate(() => { window.__sameDocument = true; });
  });
  after(async () => {
    await browser?.close();
    await cleanup();
  });

  // Runs action and waits for the settings save that it causes.
  async function saving(action) {
    const saved = dock.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith('/api/config'));
    await action();
    const res = await saved;
    assert.equal(res.status(), 200, await res.text());
  }
  // A second dock in the first one's browser, as OBS's docks share one.
  async function secondDock() {
    const other = await openPage(dock.context(), ov.origin + '/dock', { size: { width: 420, height: 560 } });
    await other.locator('#metrics .metric').first().waitFor();
    return other;
  }
  const carryCell = (what) => panel.evaluate((what) => {
    const m = [...document.querySelectorAll('#panel .metric')].find((x) => x.querySelector('.label').textContent === 'Carry');
    return what === 'color' ? getComputedStyle(m.querySelector('.value')).color : m.style.getPropertyValue(what);
  }, what);
  const fileSays = (fn, what) => until(async () => fn(await ov.file()), { what: `the settings file to hold ${what}` });

  test('a slider drag saves once, 300 ms after the last movement; the open panel restyles', async () => {
    const slider = dock.locator('#look .row').filter({ hasText: 'Value size' }).locator('input[type=range]');
    const box = await slider.boundingBox();
    const y = box.y + box.height / 2;
    await dock.mouse.move(box.x + box.width * 0.3, y);
    await dock.mouse.down();
    await dock.mouse.move(box.x + box.width * 0.75, y, { steps: 12 });
    await saving(() => dock.mouse.up());
    const size = Number(await slider.inputValue());
    assert.ok(size > 45, `dragged to ${size}`);

    await fileSays((f) => f.look.valueSize === size, `valueSize ${size}`);
    await until(async () => (await carryCell('--value-size')) === String(size), { what: 'the panel to restyle' });
    assert.equal(await panel.evaluate(() => window.__sameDocument), true, 'the panel was not reloaded');

    const { inputs, puts } = await dock.evaluate(() => ({ inputs: window.__inputs, puts: window.__puts }));
    assert.ok(inputs.length > 2, `${inputs.length} slider movements`);
    // One save per burst of movements: a pause of 300 ms or more would end a burst.
    const bursts = 1 + inputs.slice(1).filter((t, i) => t - inputs[i] >= 300).length;
    assert.equal(puts.length, bursts, `${puts.length} saves for ${bursts} burst(s) of ${inputs.length} movements`);
    assert.ok(puts.at(-1) - inputs.at(-1) >= 299, `saved ${puts.at(-1) - inputs.at(-1)} ms after the last movement`);
  });

  test('a metric look: inherit boxes and "Reset to default", followed by the panel', async () => {
    const { look } = await ov.config();
    const carry = dock.locator('#metrics .metric').nth(7);
    assert.equal(await carry.locator('.head input[type=text]').getAttribute('placeholder'), 'Carry (yd)');
    const styleBtn = carry.locator('.head button');
    await styleBtn.click();
    const row = (caption) => carry.locator('.body .row').filter({ hasText: caption });
    const valueColour = row('Value colour').locator('input[type=color]');
    assert.equal(await valueColour.isDisabled(), true);
    assert.equal(await valueColour.inputValue(), look.valueColor);

    await saving(() => row('Value colour').locator('.inherit input').uncheck());
    await fileSays((f) => JSON.stringify(f.metrics.carry.style) === JSON.stringify({ valueColor: look.valueColor }), 'the copied colour');
    await saving(() => row('Value colour').locator('input[type=color]').fill('#ff3366'));
    await saving(() => row('Label colour').locator('.inherit input').uncheck());
    await fileSays((f) => JSON.stringify(f.metrics.carry.style) === JSON.stringify({ valueColor: '#ff3366', labelColor: look.labelColor }), 'both colours');
    await until(async () => (await carryCell('color')) === 'rgb(255, 51, 102)', { what: 'the panel to show the own colour' });
    assert.match(await styleBtn.getAttribute('class'), /custom/);

    await saving(() => row('Value colour').locator('.inherit input').check());
    await fileSays((f) => JSON.stringify(f.metrics.carry.style) === JSON.stringify({ labelColor: look.labelColor }), 'the label colour alone');
    await until(async () => (await carryCell('--value-color')) === look.valueColor, { what: 'the panel to inherit again' });
    assert.equal(await row('Value colour').locator('input[type=color]').isDisabled(), true);

    await saving(() => carry.getByRole('button', { name: 'Reset to default' }).click());
    await fileSays((f) => f.metrics.carry.style == null || Object.keys(f.metrics.carry.style).length === 0, 'no own look');
    assert.doesNotMatch(await styleBtn.getAttribute('class'), /custom/);
    assert.equal(await carry.locator('.body > :last-child').innerText(), 'Reset to default');
    assert.equal(await carry.locator('.body .inherit input:not(:checked)').count(), 0, 'every field inherited');
    assert.equal(await panel.evaluate(() => window.__sameDocument), true);
  });

  test('units: one choice for all three or each on its own; the panel and the captions follow', async () => {
    await sim.shot({
      isSuccess: true, clubIsSuccess: true, clubName: '7 Iron', carryDistance: 150, totalDistance: 158,
      offline: -10, height: 90, ballSpeed: 100, clubSpeed: 75, vla: 16.4, hla: -1.3, spinRate: 6920,
    });
    const shown = (label) => panel.evaluate((label) => {
      const m = [...document.querySelectorAll('#panel .metric')].find((x) => x.querySelector('.label').textContent === label);
      return ['value', 'unit', 'side'].map((c) => m.querySelector('.' + c).textContent).join('');
    }, label);
    const panelShows = (want) => until(async () => {
      const got = await Promise.all(Object.keys(want).map(shown));
      return got.every((g, i) => g === Object.values(want)[i]);
    }, { what: `the panel to show ${JSON.stringify(want)}` });
    const controls = () => Promise.all(['#units', '#unit-distance', '#unit-height', '#unit-speed'].map((id) => dock.locator(id).inputValue()));
    const caption = () => dock.locator('#metrics .metric').nth(7).locator('.head input[type=text]').getAttribute('placeholder');
    await panelShows({ Carry: '150.0yd', 'Ball Speed': '100.0mph', Height: '90.0ft', Offline: '10.0ydL' });
    assert.deepEqual(await controls(), ['0', 'yd', 'ft', 'mph']);

    await saving(() => dock.selectOption('#units', { label: 'Metric (m, km/h)' }));
    await fileSays((f) => JSON.stringify(f.units) === JSON.stringify({ distance: 'm', height: 'm', speed: 'km/h' }), 'metric units');
    await panelShows({ Carry: '137.2m', 'Ball Speed': '160.9km/h', Height: '27.4m', Offline: '9.1mL', 'Launch Angle': '16.4\u00b0' });
    assert.deepEqual(await controls(), ['1', 'm', 'm', 'km/h']);
    assert.equal(await caption(), 'Carry (m)');

    // One on its own makes a mix; the launch monitor's own unit is not written.
    await saving(() => dock.selectOption('#unit-height', 'ft'));
    await fileSays((f) => JSON.stringify(f.units) === JSON.stringify({ distance: 'm', speed: 'km/h' }), 'a mix');
    await panelShows({ Carry: '137.2m', Height: '90.0ft' });
    assert.deepEqual(await controls(), ['-1', 'm', 'ft', 'km/h']);
    assert.equal(await dock.locator('#units option:checked').textContent(), 'Mixed');

    await saving(() => dock.selectOption('#units', { label: 'Launch monitor (yd, ft, mph)' }));
    await fileSays((f) => !Object.hasOwn(f, 'units'), 'no units at all');
    await panelShows({ Carry: '150.0yd', 'Ball Speed': '100.0mph', Offline: '10.0ydL' });
    assert.deepEqual(await controls(), ['0', 'yd', 'ft', 'mph']);
    assert.equal(await caption(), 'Carry (yd)');
    assert.equal(await panel.evaluate(() => window.__sameDocument), true);
    assert.deepEqual(dock.errors, []);
  });

  test('two docks open: an edit in one is never undone by the other, and each follows the other', async () => {
    const other = await secondDock();
    const start = await ov.config();
    assert.deepEqual([start.speed, start.misreadTag, start.metrics.total.decimals], [1, true, -1]);
    const shows = (page, fn, what) => page.waitForFunction(fn, null, { timeout: 5000 })
      .catch((err) => { throw new Error(`${what}: ${err.message}`); });
    const otherSaving = async (action) => {
      const saved = other.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith('/api/config'));
      await action();
      assert.equal((await saved).status(), 200);
    };

    // The second dock edits at once, whether it has followed the first one yet or not.
    await saving(() => dock.selectOption('#speed', '2'));
    await otherSaving(() => other.locator('#misread').uncheck());
    const both = await ov.config();
    assert.deepEqual([both.speed, both.misreadTag], [2, false], 'the second save kept the first one\'s speed');
    await fileSays((f) => f.speed === 2 && f.misreadTag === false, 'both edits');
    await shows(other, () => document.getElementById('speed').value === '2', 'the second dock shows Speed 2×');
    await shows(dock, () => !document.getElementById('misread').checked, 'the first dock shows the tag off');

    // A setting that no page shows (a metric's decimals before any shot) reaches the other dock
    // too, and a label being typed there stays as typed, focused, and is saved beside it.
    const label = dock.locator('#metrics .metric').nth(8).locator('.head input[type=text]');
    await label.click();
    await label.pressSequentially('Tot');
    await otherSaving(() => other.locator('#metrics .metric').nth(8).locator('.head input[type=number]').fill('3'));
    await shows(dock, () => document.querySelectorAll('#metrics .metric')[8].querySelector('input[type=number]').value === '3',
      'the first dock shows the decimals');
    assert.equal(await label.inputValue(), 'Tot');
    assert.equal(await label.evaluate((n) => n === document.activeElement), true, 'the label keeps the focus');
    await saving(() => label.pressSequentially('al run'));
    const last = await ov.config();
    assert.deepEqual([last.metrics.total.label, last.metrics.total.decimals, last.speed, last.misreadTag],
      ['Total run', 3, 2, false]);
    await shows(other, () => document.querySelectorAll('#metrics .metric')[8].querySelector('input[type=text]').value === 'Total run',
      'the second dock shows the label');

    await ov.edit((cfg) => {
      Object.assign(cfg, { speed: start.speed, misreadTag: start.misreadTag });
      Object.assign(cfg.metrics.total, { label: '', decimals: -1 });
    });
    assert.deepEqual([dock.errors, other.errors], [[], []]);
    await other.close();
  });

  test('two docks saving at the same moment both keep their edits', async () => {
    // A second dock of the same browser, as OBS's docks are. The first one's read before its save
    // is answered only after a pause, in which the second one saves: the first must not write
    // back what it read before that save.
    const other = await secondDock();
    const start = await ov.config();
    let held = 0;
    await dock.route('**/api/config', async (route) => {
      if (route.request().method() !== 'GET' || held++ > 0) return route.continue();
      const response = await route.fetch();
      await new Promise((r) => setTimeout(r, 1000));
      await route.fulfill({ response });
    });
    const puts = (page) => page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith('/api/config'));
    const saved = [puts(dock), puts(other)];
    await dock.selectOption('#speed', start.speed === 2 ? '1' : '2');
    await dock.waitForTimeout(500); // the first dock's read is under way
    if (start.misreadTag) await other.locator('#misread').uncheck();
    else await other.locator('#misread').check();
    const statuses = await Promise.all(saved.map(async (p) => (await p).status()));
    assert.deepEqual(statuses, [200, 200]);
    assert.equal(held, 1, 'the first dock read the settings once, held back');
    const both = await ov.config();
    assert.deepEqual([both.speed, both.misreadTag], [start.speed === 2 ? 1 : 2, !start.misreadTag]);

    await dock.unroute('**/api/config');
    await ov.edit((cfg) => Object.assign(cfg, { speed: start.speed, misreadTag: start.misreadTag }));
    assert.deepEqual([dock.errors, other.errors], [[], []]);
    await other.close();
  });

  test('docks in two browsers saving at the same moment both keep their edits', async () => {
    // A dock in a browser of its own (a browser tab beside OBS's docks): the two share no lock
    // and take no turns.
    // The first dock's write is held back until the other one has read and written: it then
    // names settings that are no longer the program's, is refused, and writes again over the
    // other one's edit.
    const otherBrowser = await launchBrowser();
    const other = await openPage(otherBrowser, ov.origin + '/dock', { size: { width: 420, height: 560 } });
    await other.locator('#metrics .metric').first().waitFor();
    const start = await ov.config();
    // The first dock has followed what the test before this one left.
    await dock.waitForFunction(([speed, tag]) => document.getElementById('speed').value === speed &&
      document.getElementById('misread').checked === tag, [String(start.speed), start.misreadTag]);
    const isPut = (r) => r.request().method() === 'PUT' && r.url().endsWith('/api/config');
    let putHeld;
    const held = new Promise((r) => { putHeld = r; });
    let release;
    const released = new Promise((r) => { release = r; });
    let puts = 0;
    await dock.route('**/api/config', async (route) => {
      if (route.request().method() !== 'PUT' || puts++ > 0) return route.continue();
      putHeld();
      await released;
      await route.continue();
    });
    const statuses = [];
    const seen = (r) => { if (isPut(r)) statuses.push(r.status()); };
    dock.on('response', seen);

    const speed = start.speed === 2 ? 1 : 2;
    const written = dock.waitForResponse((r) => isPut(r) && r.status() === 200);
    await dock.selectOption('#speed', String(speed));
    await held;
    const otherWritten = other.waitForResponse(isPut);
    if (start.misreadTag) await other.locator('#misread').uncheck();
    else await other.locator('#misread').check();
    assert.equal((await otherWritten).status(), 200);
    release();
    await written;
    assert.deepEqual(statuses, [412, 200], 'the held write was refused, the next one went through');
    const both = await ov.config();
    assert.deepEqual([both.speed, both.misreadTag], [speed, !start.misreadTag]);
    await fileSays((f) => f.speed === speed && f.misreadTag === !start.misreadTag, 'both edits');
    await other.waitForFunction((want) => document.getElementById('speed').value === want, String(speed));
    await dock.waitForFunction((want) => document.getElementById('misread').checked === want, !start.misreadTag);

    dock.off('response', seen);
    await dock.unroute('**/api/config');
    await ov.edit((cfg) => Object.assign(cfg, { speed: start.speed, misreadTag: start.misreadTag }));
    assert.deepEqual([dock.errors, other.errors], [[], []]);
    await otherBrowser.close();
  });

  test('"Add sources to current scene" creates the missing sources in OBS and says what it did', async () => {
    const { config, defs } = await ov.api('GET', '/api/config');
    const names = defs.filter((d) => config.metrics[d.key].on)
      .map((d) => `Korvane – ${config.metrics[d.key].label || d.label}`);
    // The message's own line, and the names behind its toggle.
    const add = async () => {
      await dock.click('#add');
      await dock.waitForFunction(() => !['', 'Adding sources…'].includes(document.getElementById('msg').textContent));
      return dock.evaluate(() => {
        const msg = document.getElementById('msg');
        const details = msg.querySelector('details div');
        return { text: msg.firstChild.textContent, names: details ? details.textContent : '', error: msg.classList.contains('err') };
      });
    };
    assert.deepEqual(await add(), {
      text: `Added ${names.length} sources to scene “Stream”; 1 was already there.`,
      names: `Added: ${names.join(', ')}.\nAlready there: Korvane – Video.`,
      error: false,
    });
    const created = () => obs.requests().filter((r) => r.type === 'CreateInput').map((r) => JSON.parse(r.data));
    assert.deepEqual(created().map((r) => r.inputName), names);
    assert.deepEqual(created().find((r) => r.inputName === 'Korvane – Carry').inputSettings.url, `http://localhost:${ov.port}/metric/carry`);

    assert.deepEqual(await add(), {
      text: `Nothing new to add to scene “Stream”; ${names.length + 1} were already there.`,
      names: `Already there: ${['Korvane – Video', ...names].join(', ')}.`,
      error: false,
    });

    // OBS 28 and 29 keep the settings in OBS's global.ini, written with CRLF line ends.
    const obsDir = join(home, '.config/obs-studio');
    const settings = join(obsDir, 'plugin_config/obs-websocket/config.json');
    const ini = (enabled) => writeFile(join(obsDir, 'global.ini'), [
      '[General]', 'Pre19Defaults=false', '', '[OBSWebSocket]', 'FirstLoad=false', `ServerEnabled=${enabled}`,
      `ServerPort=${obs.port}`, 'AlertsEnabled=false', 'AuthRequired=true', 'ServerPassword=hunter2', '',
    ].join('\r\n'));
    await rm(settings);
    await ini(true);
    await saving(() => dock.locator('#metrics .metric').nth(11).locator('.head input[type=checkbox]').check());
    assert.deepEqual(await add(), {
      text: `Added 1 source to scene “Stream”; ${names.length + 1} were already there.`,
      names: `Added: Korvane – Apex Dist.\nAlready there: ${['Korvane – Video', ...names].join(', ')}.`,
      error: false,
    });
    assert.equal(created().filter((r) => r.inputName === 'Korvane – Apex Dist').length, 1);

    // The server switched off in OBS: the message says what to do there.
    await ini(false);
    const off = await add();
    assert.equal(off.error, true);
    assert.ok(off.text.startsWith('Add sources failed: OBS\'s WebSocket server is switched off. In OBS: Tools → WebSocket Server Settings → Enable WebSocket server'), off.text);

    // OBS's settings with another password: OBS refuses the program.
    await writeFile(settings, JSON.stringify({ server_port: obs.port, server_password: 'wrong' }));
    const refused = await add();
    assert.equal(refused.error, true);
    assert.match(refused.text, /^Add sources failed: OBS refused the connection \(wrong websocket password\?\): /);
  });

  test('screenshots for the README', async () => {
    // What a new user has: every metric that is on by default, the default look.
    await ov.edit((cfg) => {
      for (const [k, m] of Object.entries(cfg.metrics)) Object.assign(m, { on: !['apexDistance', 'clubImpact'].includes(k), label: '', style: {} });
      cfg.look.valueSize = 45;
    });
    await sim.shotWhere((s) => s.isSuccess);
    // A fresh dock shows the settings as they are now.
    const shown = await openPage(browser, ov.origin + '/dock', { size: { width: 420, height: 560 } });
    await shown.waitForFunction(() => document.getElementById('clip').textContent === 'ready');
    await shown.click('#replay');
    await shown.waitForFunction(() => document.getElementById('msg').textContent === 'Replaying the last shot.');
    // OBS's default size for a browser source.
    const cells = await openPage(browser, ov.origin + '/panel', { size: { width: 800, height: 600 } });
    await cells.waitForFunction(() => document.querySelectorAll('#panel .metric:not([hidden]):not(.missing)').length === 18);
    await cells.addStyleTag({ content: 'html { background: #1f272d; }' });
    await cells.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // Every text inside its cell.
    const out = await cells.evaluate(() => [...document.querySelectorAll('#panel .metric:not([hidden])')].filter((m) => {
      const c = m.getBoundingClientRect();
      const b = m.querySelector('.box').getBoundingClientRect();
      return b.left < c.left - 0.5 || b.right > c.right + 0.5 || b.top < c.top - 0.5 || b.bottom > c.bottom + 0.5;
    }).map((m) => m.querySelector('.label').textContent));
    assert.deepEqual(out, []);

    // Written into docs/ when missing there or when KO_UPDATE_DOCS is set; otherwise only
    // checked, so that test runs leave the work tree alone.
    const update = process.env.KO_UPDATE_DOCS;
    const docs = join(ROOT, 'docs');
    for (const [name, page] of [['dock.png', shown], ['panel.png', cells]]) {
      const png = await page.screenshot({ type: 'png' });
      assert.deepEqual([...png.subarray(1, 4)], [...Buffer.from('PNG')]);
      assert.ok(png.length < 150000, `${name} is ${png.length} bytes`);
      const dir = update || !existsSync(join(docs, name)) ? docs : home;
      await mkdir(dir, { recursive: true });
      await writeFile(join(dir, name), png);
      await page.close();
    }
  });

  test('stopping the program shows it in the dock; a restart on the same port restores the status', async () => {
    const status = () => dock.evaluate(() => ({
      on: document.getElementById('dot').classList.contains('on'),
      text: document.getElementById('conn').textContent,
    }));
    await until(async () => (await status()).on, { what: 'the dock to show the launch monitor connected' });
    assert.deepEqual(await status(), { on: true, text: `Korvane ${sim.addr}` });

    await ov.stop();
    await dock.waitForFunction(() => document.getElementById('conn').textContent === 'Overlay program not running');
    assert.equal((await status()).on, false);

    await ov.start();
    // The dock retries once a second: the status comes back from the first View.
    await dock.waitForFunction(() => document.getElementById('conn').textContent.startsWith('Korvane '), null, { timeout: 5000 });
    await until(async () => (await status()).on, { what: 'the launch monitor connected again' });
    assert.deepEqual(await status(), { on: true, text: `Korvane ${sim.addr}` });

    // Connected again, the program loads the launch monitor's latest stored shot.
    const source = () => dock.evaluate(() => document.getElementById('source').textContent);
    await until(async () => (await source()) === '(from history)', { what: 'the start-up load' });

    // The panel reconnected too, without a reload, and follows new shots.
    const s = await sim.shotWhere((x) => x.isSuccess);
    await panel.waitForFunction((want) => [...document.querySelectorAll('#panel .metric')]
      .some((m) => m.querySelector('.label').textContent === 'Carry' && m.querySelector('.value').textContent === want),
    s.carryDistance.toFixed(1));
    assert.equal(await panel.evaluate(() => window.__sameDocument), true);
    await until(async () => (await source()) === '(live)', { what: 'the dock to show the live shot' });

    await dock.click('#load');
    await dock.waitForFunction(() => document.getElementById('msg').textContent === 'Loaded the latest stored shot.');
    await until(async () => (await source()) === '(from history)', { what: 'the loaded shot' });
    assert.deepEqual(dock.errors, []);
  });

  test('an edit made while the program is down reaches it after the restart', async () => {
    const page = await openPage(browser, ov.origin + '/dock', { size: { width: 420, height: 560 } });
    const label = page.locator('#metrics .metric').nth(9).locator('.head input[type=text]');
    await label.waitFor();
    await ov.stop();
    await page.waitForFunction(() => document.getElementById('conn').textContent === 'Overlay program not running');
    await label.fill('Side miss');
    await page.waitForFunction(() => document.getElementById('msg').textContent.startsWith('Saving failed: '));
    assert.equal(await page.locator('#unsaved').isVisible(), true, 'the header says so');

    await ov.start();
    await fileSays((f) => f.metrics.offline.label === 'Side miss', 'the edit made during the outage');
    assert.equal((await ov.config()).metrics.offline.label, 'Side miss');
    await page.waitForFunction(() => document.getElementById('msg').textContent === '' && document.getElementById('unsaved').hidden);
    assert.equal(await page.locator('#msg.err').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
