// The page files in headless Chromium, served by the stand-in of fixture.mjs.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './launch.mjs';
import { startServer, view, settings, sessionShot, sessionMessage, FAKE_SOCKET } from './fixture.mjs';
import { flightAt, scene } from '../../../src/server/web/flight.js';

let browser;
let srv;
before(async () => {
  srv = await startServer();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await srv?.close();
});

async function open(path, { size, on = browser } = {}) {
  const page = await on.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (size) await page.setViewportSize(size);
  await page.addInitScript(FAKE_SOCKET);
  await page.goto(srv.origin + path);
  page.errors = errors;
  return page;
}
const push = (page, v) => page.evaluate((v) => window.__push(v), v);
// Lets the page lay out and paint what it was given, its size observers included.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// From now on, every change the page makes to its document: one list per batch of changes (the
// changes of one task), each change as where it happened (the element's id, or its metric's
// label, or its row's id), what changed and, for a list of children, what came and went.
const watch = (page) => page.evaluate(() => {
  window.__changes = [];
  const where = (node) => {
    const el = node.nodeType === 1 ? node : node.parentElement;
    const metric = el.closest('.metric');
    if (metric) return `metric ${metric.querySelector('.label').textContent}`;
    const row = el.closest('tr');
    if (row) return `row ${row.dataset.id ?? row.dataset.club}`;
    const table = el.closest('table');
    return table ? `${table.id} ${el.tagName.toLowerCase()}` : el.id || el.tagName.toLowerCase();
  };
  const rows = (list) => [...list].filter((n) => n.tagName === 'TR').map((n) => n.dataset.id);
  new MutationObserver((records) => {
    window.__changes.push(records.map((r) => ({
      where: where(r.target),
      what: r.type === 'attributes' ? r.attributeName : r.type,
      ...(r.type === 'childList' && r.target.tagName === 'TBODY' ? { added: rows(r.addedNodes), removed: rows(r.removedNodes) } : {}),
    })));
  }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
});
const changes = (page) => page.evaluate(() => window.__changes.splice(0));
const SIX = ['ballSpeed', 'launchAngle', 'spinRate', 'carry', 'total', 'club'];

describe('panel', () => {
  test('column count: automatic up to four, or fixed by ?cols', async () => {
    const cases = [
      ['/panel', [], '1'],
      ['/panel', ['carry', 'total'], '2'],
      ['/panel', SIX, '4'],
      ['/panel?cols=2', SIX, '2'],
      ['/panel?cols=3x', SIX, '3'],
      ['/panel?cols=0', ['carry'], '1'],
      ['/panel?cols=-1', SIX, '4'],
    ];
    for (const [path, on, want] of cases) {
      const page = await open(path);
      await push(page, view({ on }));
      const cols = await page.evaluate(() => ({
        prop: document.getElementById('panel').style.getPropertyValue('--cols'),
        tracks: getComputedStyle(document.getElementById('panel')).gridTemplateColumns.split(' ').length,
      }));
      assert.deepEqual(cols, { prop: want, tracks: Number(want) }, `${path} with ${on.length} on`);
      await page.close();
    }
  });

  test('shown cells fill equal rows in View order; the tag is last and shows only for a tagged misread', async () => {
    const page = await open('/panel', { size: { width: 800, height: 400 } });
    const layout = () => page.evaluate(() => {
      const panel = document.getElementById('panel');
      return {
        shown: [...panel.querySelectorAll('.metric:not([hidden]) .label')].map((l) => l.textContent),
        heights: [...panel.querySelectorAll('.metric:not([hidden])')].map((c) => Math.round(c.getBoundingClientRect().height)),
        last: panel.lastElementChild.id,
        tag: !document.getElementById('tag').hidden,
      };
    });
    await push(page, view({ on: SIX, misread: true, misreadTag: false }));
    let got = await layout();
    assert.deepEqual(got.shown, ['Ball Speed', 'Launch Angle', 'Spin', 'Carry', 'Total', 'Club']);
    assert.equal(new Set(got.heights).size, 1, 'two rows of equal height');
    assert.deepEqual([got.last, got.tag], ['tag', false]);

    const v = view({ on: SIX, misread: true });
    v.order = [...v.order].reverse();
    await push(page, v);
    got = await layout();
    assert.deepEqual(got.shown, ['Club', 'Total', 'Carry', 'Spin', 'Launch Angle', 'Ball Speed']);
    assert.deepEqual([got.last, got.tag], ['tag', true]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('text fits its cell', () => {
  // Values as long as a shot gives them, sides included, and a long label of the user's.
  const LONG = {
    ballSpeed: ['149.9'], launchAngle: ['45.0'], launchDirection: ['12.3', 'L'], spinRate: ['12345'],
    spinAxis: ['45.0', 'R'], backSpin: ['12345'], sideSpin: ['12345', 'L'], carry: ['345.6'],
    total: ['388.8'], offline: ['123.4', 'R'], height: ['188.8'], apexDistance: ['199.9'],
    descentAngle: ['55.5'], flightTime: ['10.55'], clubSpeed: ['129.9'], attackAngle: ['10.2', 'U'],
    clubPath: ['10.2', 'R'], clubImpact: ['1.5'], smash: ['1.50'], club: ['3 Wood'],
  };
  const CLUBS = ['Driver', '3 Wood', '5 Wood', 'Hybrid', '9 Iron', 'PW'];
  const LONG_LABEL = 'Launch Direction Angle';
  // The default look's font (not installed here: the fallback list decides) and the families
  // the dock offers on this machine's fonts.
  const FONTS = ['Bahnschrift', 'DejaVu Sans', 'DejaVu Sans Mono', 'DejaVu Serif'];

  function longView(font, { club = 'Hybrid', ...over } = {}) {
    const v = view({ values: Object.fromEntries(Object.entries(LONG).map(([k, [value]]) => [k, value])), ...over });
    for (const [k, [, side]] of Object.entries(LONG)) {
      if (side) v.metrics[k].side = side;
      Object.assign(v.metrics[k].style, { valueFont: font, labelFont: font });
    }
    v.metrics.club.value = club;
    v.metrics.launchDirection.label = LONG_LABEL;
    return v;
  }

  // Every text box, and the box around them, that reaches out of its cell (half a pixel
  // allowed for rounding), and whether the tag covers a caption.
  const faults = (page) => page.evaluate(() => {
    const out = [];
    const inside = (r, c) => r.left >= c.left - 0.5 && r.right <= c.right + 0.5 && r.top >= c.top - 0.5 && r.bottom <= c.bottom + 0.5;
    const textRect = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return range.getBoundingClientRect();
    };
    const captions = [];
    for (const m of document.querySelectorAll('.metric:not([hidden])')) {
      const cell = m.getBoundingClientRect();
      const name = m.querySelector('.label').textContent;
      captions.push(textRect(m.querySelector('.label')));
      for (const cls of ['box', 'label', 'value', 'unit', 'side']) {
        const el = m.querySelector('.' + cls);
        const r = cls === 'label' ? textRect(el) : el.getBoundingClientRect();
        if (!inside(r, cell)) out.push(`${name} ${cls}: ${Math.round(r.left)}..${Math.round(r.right)} × ${Math.round(r.top)}..${Math.round(r.bottom)} in ${Math.round(cell.left)}..${Math.round(cell.right)} × ${Math.round(cell.top)}..${Math.round(cell.bottom)}`);
      }
    }
    const tag = document.getElementById('tag');
    if (tag && !tag.hidden) {
      const t = tag.getBoundingClientRect();
      if (captions.some((c) => c.left < t.right && t.left < c.right && c.top < t.bottom && t.top < c.bottom)) out.push('the tag covers a caption');
    }
    return out;
  });
  // Sizes follow a frame later (the size observer), fits at once after each View.
  const settled = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  for (const size of [{ width: 800, height: 600 }, { width: 1280, height: 720 }, { width: 600, height: 340 }]) {
    test(`panel at ${size.width} × ${size.height}`, async () => {
      const page = await open('/panel', { size });
      for (const font of FONTS) {
        for (const misread of [false, true]) {
          await push(page, longView(font, { misread }));
          await settled(page);
          assert.deepEqual(await faults(page), [], `${font}${misread ? ', misread' : ''}`);
        }
      }
      assert.equal(await page.locator('.metric:not([hidden])').count(), 18);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }

  test('one metric in a 300 × 120 source', async () => {
    for (const key of ['spinRate', 'ballSpeed', 'club', 'launchDirection']) {
      const page = await open(`/metric/${key}`, { size: { width: 300, height: 120 } });
      for (const font of FONTS) {
        for (const club of key === 'club' ? CLUBS : ['Hybrid']) {
          await push(page, longView(font, { club }));
          await settled(page);
          assert.deepEqual(await faults(page), [], `${key} in ${font}${key === 'club' ? `: ${club}` : ''}`);
        }
      }
      await page.close();
    }
  });

  test('a text that fits keeps its full size; a shorter value grows back to it', async () => {
    const page = await open('/metric/carry', { size: { width: 300, height: 120 } });
    const size = () => page.evaluate(() => parseFloat(getComputedStyle(document.querySelector('.value')).fontSize));
    const v = longView('DejaVu Sans', { values: {} });
    for (const [value, full] of [['7', true], ['123456789.0', false], ['7', true]]) {
      v.metrics.carry.value = value;
      v.metrics.carry.missing = false;
      await push(page, v);
      await settled(page);
      // 45 % of the 120 px side.
      if (full) assert.equal(await size(), 54, value);
      else assert.ok(await size() < 54, value);
      assert.deepEqual(await faults(page), [], value);
    }
    await page.close();
  });

  test('the mark of a missing value keeps a shrunk size; the value after it grows as it needs', async () => {
    const page = await open('/metric/carry', { size: { width: 300, height: 120 } });
    const size = () => page.evaluate(() => parseFloat(getComputedStyle(document.querySelector('.value')).fontSize));
    const v = longView('DejaVu Sans', { values: {} });
    const show = async (value, missing) => {
      Object.assign(v.metrics.carry, { value, missing });
      await push(page, v);
      await settled(page);
      assert.deepEqual(await faults(page), [], value);
      return size();
    };
    const shrunk = await show('123456789.0', false);
    assert.ok(shrunk < 54);
    // The next shot's data replaces the mark within a second: it is not worth a new size.
    assert.equal(await show('\u2014', true), shrunk);
    assert.equal(await show('7', false), 54);
    await page.close();
  });
});

describe('metric page', () => {
  test('hidden until its key arrives, then follows the on switch and the look', async () => {
    const page = await open('/metric/launch%41ngle', { size: { width: 640, height: 360 } });
    const shown = () => page.evaluate(() => {
      const m = document.querySelector('.metric');
      return m && !m.hidden ? m.querySelector('.value').textContent : null;
    });
    assert.equal(await shown(), null);
    await push(page, view({ values: { launchAngle: '12.4' } }));
    assert.equal(await shown(), '12.4');
    // The size unit comes from a ResizeObserver, which reports the shown size at a later frame
    // (while hidden the node measured 0).
    await page.waitForFunction(() => !['', '0px'].includes(document.querySelector('.metric').style.getPropertyValue('--u')));
    const sizes = await page.evaluate(() => {
      const m = document.querySelector('.metric');
      return {
        u: m.style.getPropertyValue('--u'),
        value: getComputedStyle(m.querySelector('.value')).fontSize,
        label: parseFloat(getComputedStyle(m.querySelector('.label')).fontSize) <= 64.8,
        unitGap: getComputedStyle(m.querySelector('.unit')).marginLeft,
      };
    });
    // 45 % and at most 18 % of the 360 px side: the value fits at its full size.
    assert.deepEqual(sizes, { u: '3.6px', value: '162px', label: true, unitGap: '0px' });
    await push(page, view({ on: [] }));
    assert.equal(await shown(), null);
    assert.equal(await page.evaluate(() => document.body.children.length), 2, 'the script and the metric');
    await page.close();
  });
});

describe('only what changed is written', () => {
  test('panel and metric page: a View that shows the same changes nothing, a new value only its cell', async () => {
    for (const path of ['/panel', '/metric/carry']) {
      const page = await open(path);
      const v = view({ on: SIX, values: { ballSpeed: '149.9', launchAngle: '12.1', spinRate: '2710', carry: '152.3', total: '160.0', club: 'Driver' } });
      await push(page, v);
      await frames(page);
      await watch(page);
      // News for the video page only, then the same View again with its look written anew.
      await push(page, { ...v, clipURL: '/clip/a.mp4', clipSeq: 4, clipStatus: 'ok' });
      await push(page, { ...structuredClone(v), clipSeq: 5 });
      await frames(page);
      assert.deepEqual(await changes(page), [], path);

      const w = structuredClone(v);
      w.metrics.carry.value = '171.8';
      w.metrics.ballSpeed.value = '150.2';
      await push(page, w);
      await frames(page);
      const where = new Set((await changes(page)).flat().map((c) => c.where));
      assert.deepEqual([...where].sort(), path === '/panel' ? ['metric Ball Speed', 'metric Carry'] : ['metric Carry'], path);
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });

  test('session page: asks the stream for the rows it shows, with short cells', async () => {
    for (const [query, rows] of [['', 10], ['?rows=5', 5], ['?rows=abc', 10], ['?rows=0', 10], ['?rows=500', 100]]) {
      const page = await open('/session' + query);
      await page.waitForFunction(() => window.__sockets.length > 0);
      const url = new URL(await page.evaluate(() => window.__sockets[0].url));
      assert.equal(url.pathname + url.search, `/ws/session?rows=${rows}&cells=short`, query);
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });

  test('session page: a new shot adds its row and drops the oldest, the rows between stay as they are', async () => {
    const page = await open('/session?rows=5');
    let shots = Array.from({ length: 40 }, (_, i) => sessionShot(39 - i, { club: i % 3 ? '7 Iron' : 'Driver' }));
    await push(page, sessionMessage(shots));
    await frames(page);
    const rows = () => page.evaluate(() => [...document.querySelectorAll('#shots tbody tr')].map((tr) => tr.dataset.id));
    assert.deepEqual(await rows(), ['shot-39', 'shot-38', 'shot-37', 'shot-36', 'shot-35']);
    await watch(page);

    // A message whose table shows the same: a number the table has no column for.
    await push(page, sessionMessage(shots.map((s) => ({ ...s, spinAxis: 9 }))));
    await frames(page);
    assert.deepEqual(await changes(page), []);

    shots = [sessionShot(40, { club: '' }), ...shots];
    await push(page, sessionMessage(shots));
    await frames(page);
    let got = (await changes(page)).flat();
    assert.deepEqual(await rows(), ['shot-40', 'shot-39', 'shot-38', 'shot-37', 'shot-36']);
    // Nothing inside the rows that stay; the table's body only takes one row in and one out.
    assert.deepEqual(got.filter((c) => c.where.startsWith('row shot-3')), []);
    assert.deepEqual(got.filter((c) => c.where === 'shots tbody'),
      [{ where: 'shots tbody', what: 'childList', added: ['shot-40'], removed: [] },
        { where: 'shots tbody', what: 'childList', added: [], removed: ['shot-35'] }]);

    // The club data of the newest shot: its club cell and the clubs' table change, nothing else.
    shots[0] = sessionShot(40, { club: 'Driver' });
    await push(page, sessionMessage(shots));
    await frames(page);
    got = (await changes(page)).flat();
    assert.deepEqual([...new Set(got.map((c) => c.where))].filter((w) => w.startsWith('row shot-')), ['row shot-40']);
    assert.equal(await page.evaluate(() => document.querySelector('#shots tbody tr').lastElementChild.textContent), 'Driver');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('session page: the table is as large as the page allows, also once its texts narrow again', async () => {
    const page = await open('/session?rows=3', { size: { width: 800, height: 600 } });
    const box = () => page.evaluate(() => {
      const b = document.getElementById('session').getBoundingClientRect();
      const cells = [...document.querySelectorAll('#session td, #session th')].map((c) => c.getBoundingClientRect());
      return {
        left: Math.round(b.left), right: Math.round(b.right), bottom: b.bottom <= innerHeight + 0.5,
        inside: cells.every((c) => c.left >= b.left - 0.5 && c.right <= b.right + 0.5),
        font: parseFloat(getComputedStyle(document.querySelector('#shots td')).fontSize),
      };
    });
    const shots = [0, 1, 2].map((i) => sessionShot(i));
    await push(page, sessionMessage(shots));
    await frames(page);
    // Filling the page's width, inside its height, every cell inside the table.
    const fills = ({ font, ...place }) => assert.deepEqual(place, { left: 0, right: 800, bottom: true, inside: true });
    const narrow = await box();
    fills(narrow);
    // A club name far wider than the page: the whole table shrinks to the page's width.
    await push(page, sessionMessage([sessionShot(3, { club: 'Sand Wedge '.repeat(12) }), ...shots]));
    await frames(page);
    fills(await box());
    await push(page, sessionMessage([sessionShot(4), ...shots]));
    await frames(page);
    assert.deepEqual(await box(), narrow, 'back to the size of the narrow table');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('flight page', () => {
  const SIZE = { width: 960, height: 540 };
  const first = sessionShot(1, { club: 'Driver', carry: 240, offline: 8 });
  const next = sessionShot(2, { club: '7 Iron', carry: 163, offline: -4, flightTime: 4 });
  const msg = sessionMessage([next, first]);

  test('the ball flies without a change to the document, and lands as the still picture', async () => {
    const page = await open('/flight?speed=4', { size: SIZE });
    await push(page, sessionMessage([first]));
    await frames(page);
    await watch(page);
    await push(page, msg);
    const state = () => page.evaluate(() => ({ ...document.getElementById('flight').dataset }));
    assert.deepEqual(await state(), { shot: 'shot-2', state: 'moving' });
    await page.waitForFunction(() => document.getElementById('flight').dataset.state === 'done');
    // One batch of changes as the ball sets off, one as it lands; none while it flies.
    const batches = await changes(page);
    assert.equal(batches.length, 2, JSON.stringify(batches.map((b) => b.length)));
    assert.deepEqual(await page.evaluate(() => [document.getAnimations().length, document.getElementById('moving').children.length]), [0, 0]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#flight path.carry').length), 2);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('on its way the ball and the drawn path are where the still picture puts them', async () => {
    const page = await open('/flight', { size: SIZE });
    await push(page, sessionMessage([first]));
    await frames(page);
    await push(page, msg);
    const pic = scene(msg, next, SIZE.width, SIZE.height);
    const n = pic.panes[0].flight.points.length - 2;
    // Seeks every part of the flight to a point of its travel and reads where each pane's ball
    // is and how far its path is uncovered.
    const at = (progress) => page.evaluate((progress) => {
      for (const a of document.getAnimations()) {
        a.pause();
        a.currentTime = a.effect.getTiming().duration * progress;
      }
      const rect = (el) => el.getBoundingClientRect();
      const balls = [...document.querySelectorAll('#moving .dot')].filter((d, i) => i % 2 === 1).map(rect);
      const windows = [...document.querySelectorAll('#moving .window')].filter((w, i) => i % 2 === 0).map(rect);
      return balls.map((b, i) => ({ ball: [b.left + b.width / 2, b.top + b.height / 2], reach: windows[i].right }));
    }, progress);
    for (const k of [0, 20, 48, 90, n]) {
      const progress = (0.85 * k) / n;
      const got = await at(progress);
      pic.panes.forEach((pane, i) => {
        const want = flightAt(pane.flight, progress).ball;
        const near = (a, b, what) => assert.ok(Math.abs(a - b) < 0.5, `${pane.pane} at point ${k}: ${what} ${a}, want ${b}`);
        near(got[i].ball[0], want[0], 'ball x');
        near(got[i].ball[1], want[1], 'ball y');
        near(got[i].reach, want[0], 'path uncovered to');
      });
    }
    // Rolling out: halfway between the landing and the end.
    const got = await at(0.925);
    pic.panes.forEach((pane, i) => {
      const want = flightAt(pane.flight, 0.925).ball;
      assert.ok(Math.hypot(got[i].ball[0] - want[0], got[i].ball[1] - want[1]) < 0.5, `${pane.pane} rolling`);
    });
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('video page', () => {
  test('follows clip status and seq, and reports to the log', async () => {
    const page = await open('/video');
    const video = () => page.evaluate(() => {
      const v = document.getElementById('v');
      return { src: v.getAttribute('src'), hidden: v.hidden, rate: v.playbackRate };
    });
    await page.waitForFunction(() => window.__sockets.length);
    await push(page, view());
    assert.deepEqual(await video(), { src: null, hidden: true, rate: 1 });

    const failed = page.waitForResponse((r) => r.url().endsWith('/api/log') && r.request().postData().includes('cannot play'));
    await push(page, view({ clipURL: '/clip/gone.mp4', clipSeq: 1, clipStatus: 'ok', video: { replays: 2, after: 'hide', speed: 2 } }));
    assert.deepEqual(await video(), { src: '/clip/gone.mp4', hidden: false, rate: 2 });
    await push(page, view({ clipSeq: 2, clipStatus: 'waiting', video: { replays: 2, after: 'hide', speed: 0.5 } }));
    assert.deepEqual(await video(), { src: '/clip/gone.mp4', hidden: false, rate: 0.5 });
    await push(page, view({ clipSeq: 2, clipStatus: 'missing', clipURL: '/clip/x.mp4' }));
    assert.equal((await video()).hidden, true);

    await failed;
    const logs = () => srv.of('POST', '/api/log').map((r) => JSON.parse(r.body));
    const msgs = logs().map((l) => [l.page, l.msg.replace(/error \d+ .*/, 'error N')]);
    assert.match(msgs[0][1], /^loaded; H\.264 support: "(|maybe|probably)"$/);
    assert.ok(msgs.some(([p, m]) => p === 'video' && m === `cannot play ${srv.origin}/clip/gone.mp4: error N`), JSON.stringify(msgs));
    assert.ok(srv.of('POST', '/api/log').every((r) => r.overlay === '1'));
    await page.close();
  });
});

describe('dock', () => {
  // The clock belongs to the whole browser context, so the dock gets a browser of its own
  // whose time moves only when a test says so.
  let paused;
  before(async () => {
    paused = await launch();
    await paused.context.clock.install({ time: 0 });
    await paused.context.clock.pauseAt(1000);
  });
  after(() => paused?.close());

  async function dock({ config = settings(), fonts, answers = {} } = {}) {
    srv.config = config;
    srv.fonts = fonts ?? { families: ['Arial', 'Bahnschrift', 'DejaVu Sans'] };
    srv.answers = answers;
    srv.requests.length = 0;
    const page = await open('/dock', { on: paused, size: { width: 420, height: 900 } });
    await page.clock.runFor(10); // lets the fake stream open
    return page;
  }
  const text = (page, sel) => page.locator(sel).first().innerText();
  const puts = () => srv.of('PUT', '/api/config').map((r) => JSON.parse(r.body));
  // Runs the save delay and waits for the PUT it sends.
  async function flush(page) {
    const saved = page.waitForResponse((r) => r.request().method() === 'PUT');
    await page.clock.runFor(300);
    await saved;
  }
  const metricBox = (page, n) => page.locator('#metrics .metric').nth(n);

  test('fills the controls and shows the live status', async () => {
    const page = await dock();
    await page.locator('#metrics .metric').first().waitFor();
    assert.equal(await page.inputValue('#korvane'), 'korvane.local');
    assert.deepEqual(await page.locator('#replays option').allInnerTexts(),
      ['Loop until next shot', 'Once', ...[2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => `${n} times`)]);
    assert.equal(await page.locator('#metrics .metric').count(), 20);
    assert.equal(await metricBox(page, 0).locator('input[type=text]').getAttribute('placeholder'), 'Ball Speed (mph)');
    assert.equal(await metricBox(page, 17).locator('input[type=text]').getAttribute('placeholder'), 'Impact');
    assert.equal(await text(page, '#urls'), [
      `Video: ${srv.origin}/video`, `Panel: ${srv.origin}/panel`,
      `Metric: ${srv.origin}/metric/<key>  e.g. ${srv.origin}/metric/carry`].join('\n'));

    const status = () => page.evaluate(() => ({
      on: document.getElementById('dot').classList.contains('on'),
      text: ['conn', 'shot', 'source', 'clip'].map((id) => document.getElementById(id).textContent),
    }));
    assert.deepEqual((await status()).text, ['Connecting…', '—', '', '—']);
    await push(page, view({ connected: true, shotTime: '14:03:22', source: 'history', misread: true, clipStatus: 'ok' }));
    assert.deepEqual(await status(), { on: true, text: ['Korvane korvane.local', '14:03:22 · misread', '(from history)', 'ready'] });
    await push(page, view({ source: 'live', clipStatus: 'waiting' }));
    assert.deepEqual(await status(), { on: false, text: ['Korvane offline (korvane.local)', '—', '(live)', 'waiting…'] });
    await push(page, view({ clipStatus: 'missing' }));
    assert.equal((await status()).text[3], 'none');
    await page.evaluate(() => window.__sockets.at(-1).close());
    assert.deepEqual((await status()).text[0], 'Overlay program not running');
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => window.__sockets.length), 2, 'reconnects a second later');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a burst of edits sends one PUT 300 ms after the last; decimals are clamped', async () => {
    const page = await dock();
    const slider = page.locator('#look input[type=range]').first();
    await slider.waitFor();
    for (const v of ['50', '55', '60']) {
      await slider.fill(v);
      await page.clock.runFor(200);
    }
    await page.clock.runFor(99);
    assert.equal(puts().length, 0);
    await flush(page);
    assert.equal(puts().length, 1);
    assert.equal(puts()[0].look.valueSize, 60);

    const decimals = metricBox(page, 0).locator('input[type=number]');
    for (const [typed, stored] of [['7', 4], ['-3', 0], ['', -1], ['2', 2]]) {
      await decimals.fill(typed);
      await flush(page);
      assert.equal(puts().at(-1).metrics.ballSpeed.decimals, stored, `typed ${JSON.stringify(typed)}`);
    }
    assert.equal(await decimals.getAttribute('placeholder'), '1');

    await page.fill('#korvane', '  10.0.0.7 ');
    await page.press('#korvane', 'Enter');
    await page.selectOption('#replays', '3');
    await page.selectOption('#speed', '0.5');
    await flush(page);
    assert.deepEqual(((c) => [c.korvane, c.replays, c.speed])(puts().at(-1)), ['10.0.0.7', 3, 0.5]);
    await page.close();
  });

  test('a metric look: inherit boxes, highlight, reset, and the default look showing through', async () => {
    const config = settings();
    config.look.valueFont = 'Fancy Sans';
    const page = await dock({ config });
    const box = metricBox(page, 1);
    await box.waitFor();
    const valueFont = page.locator('#look select.font').first();
    assert.equal(await valueFont.inputValue(), 'Fancy Sans');
    assert.equal(await valueFont.locator('option').first().innerText(), 'Fancy Sans (not installed)');

    const styleBtn = box.locator('.head button');
    await styleBtn.click();
    const colourRow = box.locator('.body .row').nth(4);
    const colour = colourRow.locator('input[type=color]');
    assert.equal(await colour.isDisabled(), true);
    await colourRow.locator('.inherit input').uncheck();
    await flush(page);
    assert.deepEqual(puts().at(-1).metrics.launchAngle.style, { valueColor: '#ffffff' });
    assert.equal(await box.locator('.body input[type=color]').nth(0).isDisabled(), false);
    assert.match(await styleBtn.getAttribute('class'), /custom/);

    // The default look changes: the open editor redraws with the new inherited value.
    await page.locator('#look input[type=color]').nth(1).fill('#123456');
    assert.equal(await metricBox(page, 1).locator('.body').isVisible(), true);
    assert.equal(await metricBox(page, 1).locator('.body input[type=color]').nth(1).inputValue(), '#123456');

    await metricBox(page, 1).locator('.body .row').nth(4).locator('.inherit input').check();
    await flush(page);
    assert.deepEqual(puts().at(-1).metrics.launchAngle.style, {});
    assert.equal(await metricBox(page, 1).locator('.head button').getAttribute('class'), '');
    assert.equal(await metricBox(page, 1).locator('.body > :last-child').innerText(), 'Reset to default');
    assert.equal(puts().at(-1).look.valueFont, 'Fancy Sans', 'a missing font is saved unchanged');
    await page.close();
  });

  test('settings saved elsewhere: the dock follows them, keeps what is being typed, and saves only its own edits', async () => {
    const page = await dock();
    await metricBox(page, 0).waitFor();
    const reads = () => srv.of('GET', '/api/config').length;
    // Pushes a View and waits for the settings read that it causes.
    const pushAndRead = async (v) => {
      const read = page.waitForResponse((r) => r.request().method() === 'GET' && r.url().endsWith('/api/config'), { timeout: 5000 });
      await push(page, v);
      await read;
    };
    await pushAndRead(view());
    const carry = metricBox(page, 7);
    await carry.locator('.head button').click(); // its look editor open
    const label = metricBox(page, 0).locator('input[type=text]');
    await label.fill('Speed'); // typed, not saved yet, still focused

    // Another dock saves.
    const elsewhere = settings();
    Object.assign(elsewhere, { korvane: '10.0.0.7', speed: 2, misreadTag: false });
    elsewhere.look.valueSize = 60;
    Object.assign(elsewhere.metrics.carry, { decimals: 3, style: { valueColor: '#ff3366' } });
    elsewhere.metrics.total.on = false;
    elsewhere.metrics.ballSpeed.label = 'Ball';
    srv.config = structuredClone(elsewhere);
    // A new shot alone reads nothing; the View that a save sends again does.
    const before = reads();
    await push(page, view({ shotTime: '10:00:00', source: 'live' }));
    await pushAndRead(view({ shotTime: '10:00:00', source: 'live' }));
    assert.equal(reads(), before + 1);
    await page.waitForFunction(() => document.getElementById('speed').value === '2');

    const shown = await page.evaluate(() => {
      const $ = (sel) => document.querySelector(sel);
      const rows = [...document.querySelectorAll('#metrics .metric')];
      const valueSize = [...document.querySelectorAll('#look .row')].find((r) => r.textContent.startsWith('Value size'));
      const carryColour = rows[7].querySelectorAll('.body .row')[4];
      return {
        korvane: $('#korvane').value, speed: $('#speed').value, misread: $('#misread').checked,
        valueSize: [valueSize.querySelector('input').value, valueSize.querySelector('output').textContent],
        carry: [rows[7].querySelector('input[type=number]').value, carryColour.querySelector('input[type=color]').value,
          carryColour.querySelector('input[type=color]').disabled, carryColour.querySelector('.inherit input').checked,
          rows[7].querySelector('.head button').className, !rows[7].querySelector('.body').hidden],
        totalOff: rows[8].classList.contains('off'),
        label: [rows[0].querySelector('input[type=text]').value, document.activeElement === rows[0].querySelector('input[type=text]')],
      };
    });
    assert.deepEqual(shown, {
      korvane: '10.0.0.7', speed: '2', misread: false, valueSize: ['60', '60'],
      carry: ['3', '#ff3366', false, false, 'custom', true], totalOff: true, label: ['Speed', true],
    });

    // The edit made here goes over the program's copy as it is now.
    await flush(page);
    assert.deepEqual(puts().at(-1), { ...elsewhere, metrics: { ...elsewhere.metrics, ballSpeed: { ...elsewhere.metrics.ballSpeed, label: 'Speed' } } });

    // Changed behind the dock's back, with no View (the stream was busy): a save still keeps it.
    srv.config.replays = 5;
    await page.locator('#speed').selectOption('0.5');
    await flush(page);
    assert.deepEqual(((c) => [c.replays, c.speed, c.metrics.ballSpeed.label])(puts().at(-1)), [5, 0.5, 'Speed']);

    // A text field in use keeps its text until it is left.
    srv.config.metrics.ballSpeed.label = 'Velocity';
    await pushAndRead(view({ shotTime: '10:00:00', source: 'live' }));
    srv.config.metrics.launchAngle.label = 'Launch';
    await pushAndRead(view({ shotTime: '10:00:00', source: 'live' }));
    await page.waitForFunction(() => document.querySelectorAll('#metrics .metric')[1].querySelector('input[type=text]').value === 'Launch');
    assert.equal(await label.inputValue(), 'Speed');
    await page.locator('#replays').focus();
    await page.clock.runFor(1);
    assert.equal(await label.inputValue(), 'Velocity');
    assert.equal(await page.inputValue('#replays'), '5');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  // The message line's own text, and the names behind its toggle.
  const message = (page) => page.evaluate(() => {
    const msg = document.getElementById('msg');
    const names = msg.querySelector('details div');
    return {
      text: msg.firstChild ? msg.firstChild.textContent : '',
      error: msg.classList.contains('err'),
      ...(names ? { names: names.textContent } : {}),
    };
  });

  test('actions report their outcome', async () => {
    const page = await dock({ answers: {
      'POST /api/add-sources': [200, JSON.stringify({ scene: 'Main', created: [], skipped: ['Korvane Video', 'Korvane Panel'] }), 'application/json'],
      'POST /api/load-latest': [502, 'loading from the Korvane: connection refused\n'],
    } });
    await page.locator('#metrics .metric').first().waitFor();
    const steps = [
      ['#add', { text: 'Nothing new to add to scene “Main”; 2 were already there.', error: false, names: 'Already there: Korvane Video, Korvane Panel.' }],
      ['#load', { text: 'loading from the Korvane: connection refused', error: true }],
      // No View has told of a shot yet.
      ['#replay', { text: 'No shot to replay yet.', error: false }],
      [view({ source: 'live', shotTime: '10:00:00' }), null],
      ['#replay', { text: 'Replaying the last shot.', error: false }],
    ];
    for (const [button, want] of steps) {
      if (typeof button !== 'string') {
        await push(page, button);
        continue;
      }
      const done = page.waitForResponse((r) => r.request().method() === 'POST');
      await page.click(button);
      await done;
      await page.waitForFunction((t) => document.getElementById('msg').textContent !== t, 'Adding sources…');
      assert.deepEqual(await message(page), want, button);
    }
    assert.ok(srv.requests.filter((r) => r.path.startsWith('/api/')).every((r) => r.overlay === '1'), 'every API call carries X-Overlay');
    await page.close();
  });

  test('adding sources: one request however often the button is clicked, a one-line summary', async () => {
    const cases = [
      [{ scene: 'Scene', created: Array.from({ length: 19 }, (_, i) => `S${i}`), skipped: [] },
        { text: 'Added 19 sources to scene “Scene”.', names: `Added: ${Array.from({ length: 19 }, (_, i) => `S${i}`).join(', ')}.` }],
      [{ scene: 'Stream', created: ['A'], skipped: ['V'] },
        { text: 'Added 1 source to scene “Stream”; 1 was already there.', names: 'Added: A.\nAlready there: V.' }],
    ];
    for (const [result, want] of cases) {
      let release;
      const held = new Promise((r) => { release = r; });
      const page = await dock({ answers: { 'POST /api/add-sources': [200, JSON.stringify(result), 'application/json', held] } });
      await page.locator('#metrics .metric').first().waitFor();
      await page.click('#add');
      assert.equal(await page.locator('#add').isDisabled(), true, 'disabled while pending');
      await page.locator('#add').click({ force: true, clickCount: 2 });
      assert.equal(srv.of('POST', '/api/add-sources').length, 1);
      const done = page.waitForResponse((r) => r.url().endsWith('/api/add-sources'));
      release();
      await done;
      await page.waitForFunction(() => !document.getElementById('add').disabled);
      assert.deepEqual(await message(page), { ...want, error: false });
      assert.equal(srv.of('POST', '/api/add-sources').length, 1);
      // The names stay behind their toggle: the header keeps its height.
      const header = await page.evaluate(() => document.querySelector('header').getBoundingClientRect().height);
      await page.click('#msg summary');
      assert.equal(await page.locator('#msg details div').isVisible(), true);
      assert.ok(header < 160, `header ${header} px high`);
      await page.close();
    }
  });

  test('adding sources: the extra pages only while their box is ticked, which the dock remembers and never saves', async () => {
    let page = await dock();
    await page.locator('#metrics .metric').first().waitFor();
    const box = page.locator('#add-extra');
    const add = async () => {
      const done = page.waitForResponse((r) => r.url().includes('/api/add-sources'));
      await page.click('#add');
      await done;
      return srv.of('POST', '/api/add-sources').at(-1).query;
    };
    assert.equal(await box.isChecked(), false, 'off at first');
    assert.equal(await add(), '');
    await box.check();
    assert.equal(await add(), '?extra=1');
    // The choice outlives the page, in the dock's own storage only.
    await page.reload();
    await page.clock.runFor(10);
    await page.locator('#metrics .metric').first().waitFor();
    assert.equal(await box.isChecked(), true);
    assert.equal(await add(), '?extra=1');
    await box.uncheck();
    assert.equal(await add(), '');
    await page.reload();
    await page.clock.runFor(10);
    assert.equal(await box.isChecked(), false);
    assert.equal(puts().length, 0, 'the box is not a setting');
    assert.deepEqual(page.errors, []);
    await page.close();

    // Without storage (refused by the browser) the box works for the page's life.
    page = await dock();
    await page.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', { get() { throw new Error('denied'); } });
    });
    await page.reload();
    await page.clock.runFor(10);
    await page.locator('#metrics .metric').first().waitFor();
    assert.equal(await page.locator('#add-extra').isChecked(), false);
    await page.locator('#add-extra').check();
    assert.equal(await add(), '?extra=1');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a save that cannot reach the program is sent again once the stream is back', async () => {
    const page = await dock();
    const label = metricBox(page, 7).locator('input[type=text]');
    await label.waitFor();
    // The program is down: saves fail in the network, and the stream closes.
    await page.route('**/api/config', (route) => (route.request().method() === 'PUT' ? route.abort() : route.continue()));
    await page.evaluate(() => window.__sockets.at(-1).close());
    await label.fill('Flight');
    await page.clock.runFor(300);
    await page.waitForFunction(() => document.getElementById('msg').textContent.startsWith('Saving failed: '));
    assert.equal(await page.locator('#msg.err').count(), 1);
    assert.equal(await page.locator('#unsaved').isVisible(), true, 'the header says so');
    assert.equal(puts().length, 0);

    // Back: the stream opens again and the edit goes out whole, without another change.
    await page.unroute('**/api/config');
    const saved = page.waitForResponse((r) => r.request().method() === 'PUT');
    await page.clock.runFor(1000);
    await saved;
    assert.equal(puts().length, 1);
    assert.equal(puts()[0].metrics.carry.label, 'Flight');
    assert.deepEqual(Object.keys(puts()[0]).sort(), Object.keys(settings()).sort());
    await page.waitForFunction(() => document.getElementById('msg').textContent === '');
    assert.deepEqual([await page.locator('#msg.err').count(), await page.locator('#unsaved').isVisible()], [0, false]);
    await page.close();
  });

  test('sliders show their value', async () => {
    const page = await dock();
    const row = (caption) => page.locator('#look .row').filter({ hasText: caption });
    await row('Value size').waitFor();
    const shown = async (caption) => row(caption).locator('output').innerText();
    assert.deepEqual([await shown('Value size'), await shown('Label size'), await shown('Bg opacity')], ['45', '0.40', '0.60']);
    await row('Value size').locator('input[type=range]').fill('52');
    assert.equal(await shown('Value size'), '52');
    await page.close();
  });

  test('settings that cannot be loaded leave the controls empty', async () => {
    const page = await dock({ answers: { 'GET /api/config': [500, 'disk on fire\n'] } });
    await page.waitForFunction(() => document.getElementById('msg').textContent);
    assert.equal(await text(page, '#msg'), 'Can’t load settings: disk on fire');
    assert.deepEqual(await page.evaluate(() => ['replays', 'look', 'metrics', 'urls'].map((id) => document.getElementById(id).children.length)), [0, 0, 0, 0]);
    await page.close();
  });
});
