// The overlay pages (/metric/<key>, /panel, /video) in headless Chromium, served by the real
// korvane-overlay, which follows the launch-monitor simulator.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  missing, tempHome, startSim, startOverlay, launchBrowser, openPage, cleanup, until, sided,
  RECORD_VIEWS,
} from './harness.mjs';

const skip = missing() || false;

describe('overlay pages against the program', { skip }, () => {
  let sim;
  let ov;
  let browser;
  before(async () => {
    sim = await startSim();
    ov = await startOverlay({ home: await tempHome(), korvane: sim.addr });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await cleanup();
  });

  const open = (path, opts) => openPage(browser, ov.origin + path, { init: RECORD_VIEWS, ...opts });
  // Waits until the page's stream has delivered a View for which want(view) holds.
  const viewOn = (page, want, arg) => page.waitForFunction(
    ([src, a]) => window.__views.length && new Function('v', 'a', `return (${src})(v, a)`)(window.__views.at(-1), a),
    [want.toString(), arg]);
  const connected = (page) => viewOn(page, (v) => v.connected === true);

  // What one metric node shows.
  const READ_METRIC = (m) => ({
    hidden: m.hidden,
    label: m.querySelector('.label').textContent,
    value: m.querySelector('.value').textContent,
    unit: m.querySelector('.unit').textContent,
    side: m.querySelector('.side').textContent,
    deg: m.querySelector('.unit').classList.contains('deg'),
    missing: m.classList.contains('missing'),
  });
  const panelCells = (page) => page.evaluate((read) => {
    const f = new Function(`return (${read})`)();
    return [...document.querySelectorAll('#panel .metric')].map(f);
  }, READ_METRIC.toString());

  test('a shot appears on /metric/carry and /panel with its texts, sides, units and looks', async () => {
    await ov.edit((cfg) => {
      Object.assign(cfg.look, { valueColor: '#ffcc00', bgColor: '#102030', bgOpacity: 0.5 });
      cfg.metrics.carry.style = { labelColor: '#00ff00', align: 'left' };
      cfg.metrics.carry.decimals = 2;
      cfg.metrics.offline.label = 'Side';
    });
    const panel = await open('/panel', { size: { width: 1000, height: 600 } });
    const metric = await open('/metric/carry', { size: { width: 360, height: 640 } });
    await connected(panel);

    const s = await sim.shotWhere((x) => x.isSuccess && Math.abs(x.offline) > 0.05 && Math.abs(x.hla) > 0.05);
    const dir = sided(s.hla, 1);
    const off = sided(s.offline, 1);
    const want = [
      ['Ball Speed', s.ballSpeed.toFixed(1), 'mph', '', false],
      ['Launch Angle', s.vla.toFixed(1), '°', '', true],
      ['Launch Dir', dir.value, '°', dir.side, true],
      ['Spin', s.spinRate.toFixed(0), 'rpm', '', false],
      ['Carry', s.carryDistance.toFixed(2), 'yd', '', false],
      ['Total', s.totalDistance.toFixed(1), 'yd', '', false],
      ['Side', off.value, 'yd', off.side, false],
      ['Height', s.height.toFixed(1), 'ft', '', false],
      ['Hang Time', s.flightTime.toFixed(2), 's', '', false],
      ['Club Speed', s.clubSpeed.toFixed(1), 'mph', '', false],
      ['Smash', s.smashFactor.toFixed(2), '', '', false],
      ['Club', s.clubName, '', '', false],
    ];
    // The club data follows the ball data: wait for the last club value.
    const shown = await until(async () => {
      const cells = (await panelCells(panel)).filter((c) => !c.hidden);
      const smash = cells.find((c) => c.label === 'Smash');
      return smash && smash.value === want[10][1] && cells;
    }, { what: 'the shot on the panel' });
    const byLabel = Object.fromEntries(shown.map((c) => [c.label, c]));
    for (const [label, value, unit, side, deg] of want) {
      assert.deepEqual(byLabel[label], { hidden: false, label, value, unit, side, deg, missing: false }, label);
    }
    assert.deepEqual(shown.map((c) => c.label).slice(0, 3), ['Ball Speed', 'Launch Angle', 'Launch Dir']);
    assert.equal(shown.length, 18, 'every metric on by default');
    assert.ok(!shown.some((c) => ['Apex Dist', 'Impact'].includes(c.label)), 'the two metrics off by default');

    // The single-metric page shows the same, at its own size.
    await metric.waitForFunction((v) => document.querySelector('.metric .value').textContent === v, want[4][1]);
    const one = await metric.evaluate((read) => new Function(`return (${read})`)()(document.querySelector('.metric')), READ_METRIC.toString());
    assert.deepEqual(one, { hidden: false, label: 'Carry', value: want[4][1], unit: 'yd', side: '', deg: false, missing: false });

    // Looks: carry has its own label colour and alignment over the default look.
    const looks = (page, labels) => page.evaluate((labels) => labels.map((l) => {
      const m = [...document.querySelectorAll('.metric')].find((x) => x.querySelector('.label').textContent === l);
      const css = (sel) => getComputedStyle(sel ? m.querySelector(sel) : m);
      return {
        label: css('.label').color, value: css('.value').color, bg: css('.box').backgroundColor,
        align: css('.box').textAlign, justify: css().justifyContent, upper: css('.label').textTransform,
      };
    }), labels);
    const carryLook = { label: 'rgb(0, 255, 0)', value: 'rgb(255, 204, 0)', bg: 'rgba(16, 32, 48, 0.5)', align: 'left', justify: 'flex-start', upper: 'uppercase' };
    const plainLook = { ...carryLook, label: 'rgb(184, 196, 204)', align: 'center', justify: 'center' };
    assert.deepEqual(await looks(panel, ['Carry', 'Total']), [carryLook, plainLook]);
    assert.deepEqual(await looks(metric, ['Carry']), [carryLook]);
    // The size unit follows the shown size a frame or so later (while hidden the node measured 0).
    await metric.waitForFunction(() => !['', '0px'].includes(document.querySelector('.metric').style.getPropertyValue('--u')));
    // 45 % and 18 % of the 360 px side at most; less where the text would not fit the width.
    const sizes = await metric.evaluate(() => {
      const m = document.querySelector('.metric');
      const cell = m.getBoundingClientRect();
      const box = m.querySelector('.box').getBoundingClientRect();
      return {
        u: m.style.getPropertyValue('--u'),
        fonts: [m.querySelector('.value'), m.querySelector('.label')].map((n) => parseFloat(getComputedStyle(n).fontSize) <= [162, 64.8][n.className === 'value' ? 0 : 1]),
        inside: box.left >= cell.left - 0.5 && box.right <= cell.right + 0.5,
      };
    });
    assert.deepEqual(sizes, { u: '3.6px', fonts: [true, true], inside: true });
    assert.deepEqual([...panel.errors, ...metric.errors], []);
    await panel.close();
    await metric.close();
  });

  test('switching metrics off hides them; the panel counts its columns, or takes ?cols', async () => {
    const auto = await open('/panel', { size: { width: 800, height: 400 } });
    const two = await open('/panel?cols=2', { size: { width: 800, height: 400 } });
    const carry = await open('/metric/carry');
    const layout = (page) => page.evaluate(() => {
      const panel = document.getElementById('panel');
      return {
        cols: getComputedStyle(panel).gridTemplateColumns.split(' ').length,
        shown: [...panel.querySelectorAll('.metric:not([hidden]) .label')].map((l) => l.textContent),
      };
    });
    const steps = [
      [['carry', 'total', 'club'], 3, ['Carry', 'Total', 'Club']],
      [['total', 'club'], 2, ['Total', 'Club']],
      [['ballSpeed', 'launchAngle', 'spinRate', 'total', 'height', 'club'], 4, ['Ball Speed', 'Launch Angle', 'Spin', 'Total', 'Height', 'Club']],
      [[], 1, []],
    ];
    for (const [on, cols, shown] of steps) {
      await ov.edit((cfg) => {
        for (const [k, m] of Object.entries(cfg.metrics)) m.on = on.includes(k);
      });
      const what = `metrics on: ${on.join(', ')}`;
      await until(async () => (await layout(auto)).shown.length === shown.length, { what });
      await until(async () => (await layout(two)).shown.length === shown.length, { what });
      assert.deepEqual(await layout(auto), { cols, shown }, what);
      assert.deepEqual(await layout(two), { cols: 2, shown }, `?cols=2 with ${what}`);
      await carry.waitForFunction((on) => document.querySelector('.metric').hidden === !on, on.includes('carry'));
    }
    await ov.edit((cfg) => {
      for (const m of Object.values(cfg.metrics)) m.on = true;
    });
    await until(async () => (await layout(auto)).shown.length === 20, { what: 'every metric on' });
    assert.equal((await layout(auto)).cols, 4);
    for (const p of [auto, two, carry]) await p.close();
  });

  test('the misread tag shows for a misread shot while it is switched on', async () => {
    await ov.edit((cfg) => {
      cfg.misreadTag = true;
      for (const m of Object.values(cfg.metrics)) m.on = true;
    });
    const page = await open('/panel');
    await connected(page);
    const tag = () => page.evaluate(() => {
      const panel = document.getElementById('panel');
      return { shown: !document.getElementById('tag').hidden, last: panel.lastElementChild.id, text: document.getElementById('tag').textContent };
    });
    await sim.shotWhere((s) => !s.isSuccess);
    await viewOn(page, (v) => v.misread === true);
    await page.waitForFunction(() => !document.getElementById('tag').hidden);
    assert.deepEqual(await tag(), { shown: true, last: 'tag', text: 'MISREAD' });
    const cells = await panelCells(page);
    assert.equal(cells.length, 20);
    assert.ok(cells.every((c) => c.missing && c.value === '—' && c.unit === '' && c.side === ''), JSON.stringify(cells));

    await ov.edit((cfg) => { cfg.misreadTag = false; });
    await page.waitForFunction(() => document.getElementById('tag').hidden);
    await ov.edit((cfg) => { cfg.misreadTag = true; });
    await page.waitForFunction(() => !document.getElementById('tag').hidden);

    await sim.shotWhere((s) => s.isSuccess);
    await page.waitForFunction(() => document.getElementById('tag').hidden);
    assert.equal((await tag()).last, 'tag');
    await page.close();
  });

  describe('video', () => {
    // Records the media events of the page's video, with the source each one belongs to.
    const RECORD_MEDIA = `
      window.__media = [];
      for (const type of ['play', 'ended', 'error']) {
        document.addEventListener(type, (e) => {
          const v = e.target;
          window.__media.push({ type, src: v.getAttribute('src') });
        }, true);
      }
    `;
    const state = (page) => page.evaluate(() => {
      const v = document.getElementById('v');
      return {
        src: v.getAttribute('src'), hidden: v.hidden, paused: v.paused, rate: v.playbackRate,
        defaultRate: v.defaultPlaybackRate, atEnd: v.duration > 0 && v.currentTime >= v.duration - 0.05,
      };
    });
    const count = (page, type, src) => page.evaluate(([type, src]) => window.__media.filter((m) => m.type === type && m.src === src).length, [type, src]);
    const clipOf = (s) => `/clip/${encodeURIComponent(s.shotID)}.mp4`;

    // Opens /video, pushes a live shot and waits until its clip is loaded and playing.
    async function playing(video) {
      await ov.edit((cfg) => { Object.assign(cfg, video); });
      const page = await open('/video', { init: RECORD_VIEWS + RECORD_MEDIA });
      await connected(page);
      const s = await sim.shot();
      const src = clipOf(s);
      await page.waitForFunction((src) => document.getElementById('v').getAttribute('src') === src, src);
      await until(async () => (await count(page, 'play', src)) >= 1, { what: `${src} to start` });
      return { page, src };
    }

    test('the browser can play the clips', async () => {
      const page = await open('/video');
      const support = await page.evaluate(() => document.getElementById('v').canPlayType('video/mp4; codecs="avc1.4D401E"'));
      assert.notEqual(support, '', 'this Chromium cannot decode H.264; the replay tests below need it');
      await page.close();
    });

    const finite = [
      { replays: 1, after: 'hold' },
      { replays: 2, after: 'hold' },
      { replays: 2, after: 'hide' },
    ];
    for (const cfg of finite) {
      test(`replays ${cfg.replays}, after "${cfg.after}"`, async () => {
        const { page, src } = await playing({ ...cfg, speed: 2 });
        await until(async () => (await count(page, 'ended', src)) === cfg.replays,
          { timeout: 30000, what: `${cfg.replays} ends of ${src}` });
        const got = await state(page);
        assert.deepEqual(got, {
          src, hidden: cfg.after === 'hide', paused: true, rate: 2, defaultRate: 2, atEnd: true,
        });
        assert.equal(await count(page, 'play', src), cfg.replays, 'plays started');
        assert.equal(await count(page, 'error', src), 0);
        assert.deepEqual(page.errors, []);
        await page.close();
      });
    }

    test('replays 0 loops until the next shot, which starts afresh', async () => {
      const { page, src } = await playing({ replays: 0, after: 'hide', speed: 2 });
      await until(async () => (await count(page, 'ended', src)) >= 2, { timeout: 30000, what: `${src} to loop twice` });
      let got = await state(page);
      assert.deepEqual([got.src, got.hidden, got.paused], [src, false, false], 'still playing after two ends');

      // Half speed from the dock applies to the clip that is playing.
      await ov.edit((cfg) => { cfg.speed = 0.5; });
      await page.waitForFunction(() => document.getElementById('v').playbackRate === 0.5);

      const next = clipOf(await sim.shot());
      await page.waitForFunction((next) => document.getElementById('v').getAttribute('src') === next, next);
      await until(async () => (await count(page, 'play', next)) >= 1, { what: `${next} to start` });
      got = await state(page);
      assert.deepEqual([got.hidden, got.paused, got.rate, got.defaultRate], [false, false, 0.5, 0.5]);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  });
});
