// The ball-flight and session pages (/flight, /session) in headless Chromium, served by the real
// korvane-overlay, which follows the launch-monitor simulator. Also makes their README pictures.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import {
  ROOT, missing, tempHome, startSim, startOverlay, launchBrowser, openPage, cleanup, until,
  RECORD_VIEWS, sided, explained,
} from './harness.mjs';

const skip = missing() || false;

// Where the flight page drew the current shot, in the launch monitor's units, read back from the
// drawing alone: each pane's scale comes from its labelled gridlines.
const READ_FLIGHT = () => {
  const out = {};
  for (const pane of document.querySelectorAll('#flight .pane')) {
    const lines = (axis) => [...pane.querySelectorAll(`line[data-axis="${axis}"]`)]
      .map((l) => ({ v: Number(l.dataset.value), at: Number(l.getAttribute(axis === 'x' ? 'x1' : 'y1')) }));
    const fit = (ls) => {
      const a = ls[0];
      const b = ls.at(-1);
      const k = (b.at - a.at) / (b.v - a.v);
      return (p) => a.v + (p - a.at) / k;
    };
    const xOf = fit(lines('x'));
    const yOf = fit(lines('y'));
    const carry = pane.querySelector('path.carry');
    const pts = [...carry.getAttribute('d').matchAll(/[ML](-?[\d.]+) (-?[\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
    const end = pts.at(-1);
    const ground = pane.dataset.pane === 'side' ? yOf : null;
    out[pane.dataset.pane] = {
      endX: xOf(end[0]),
      endY: yOf(end[1]),
      peak: ground ? Math.max(...pts.map((p) => ground(p[1]))) : null,
      labels: [...pane.querySelectorAll('.grid-label')].map((t) => t.textContent),
      spots: pane.querySelectorAll('.spot').length,
      sameClub: pane.querySelectorAll('.spot.same-club').length,
    };
  }
  return out;
};

// Shots with known figures, in the launch monitor's JSON; the simulator gives each its own id.
const hit = (clubName, carryDistance, offline, more) => ({
  isSuccess: true, clubIsSuccess: true, clubName, carryDistance, offline,
  totalDistance: carryDistance + 7.4, height: 91.5, apexDistance: Math.round(carryDistance * 5.7) / 10,
  vla: 16.4, hla: -1.3, spinRate: 6920, spinAxis: 2.4, descAngle: 49.6, flightTime: 5.84,
  ballSpeed: 119.6, clubSpeed: 89.3, smashFactor: 1.34, clubAoA: -4.1, clubPath: 0.8, ...more,
});
const misread = (clubName) => ({ isSuccess: false, clubName });
const DRIVER = { vla: 11.1, hla: 1.2, height: 97.2, descAngle: 38.4, flightTime: 6.71, spinRate: 2710, ballSpeed: 166.3, clubSpeed: 112.4, smashFactor: 1.48, clubAoA: 1.2 };
// A few shots with a 7 iron, one misread among them, then a change to the driver.
const ROUND = [
  hit('7 Iron', 168.4, -3.2),
  hit('7 Iron', 171.0, 2.6, { hla: 0.9, spinAxis: 1.1, height: 94.8 }),
  misread('7 Iron'),
  hit('7 Iron', 165.1, -0.8, { hla: -0.4, spinAxis: -0.3, height: 88.1, vla: 17.2 }),
  hit('Driver', 262.3, 14.1, { ...DRIVER, totalDistance: 284.9, spinAxis: 5.2 }),
  hit('Driver', 251.7, -7.5, { ...DRIVER, hla: -2.6, totalDistance: 270.2, spinAxis: -1.7 }),
];

describe('flight and session pages against the program', { skip }, () => {
  let sim;
  let ov;
  let browser;
  let home;
  before(async () => {
    sim = await startSim();
    home = await tempHome();
    ov = await startOverlay({ home, korvane: sim.addr, verbose: true });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await cleanup();
  });

  const open = (path, opts) => openPage(browser, ov.origin + path, { init: RECORD_VIEWS, ...opts });
  const drawn = (page, id) => page.waitForFunction(
    (want) => document.getElementById('flight').dataset.shot === want
      && document.getElementById('flight').dataset.state === 'done', id);
  const session = () => ov.api('GET', '/api/session');

  test('each shot is drawn from the tee to its carry and offline, in the launch monitor\'s units', async () => {
    await ov.api('POST', '/api/session/new');
    // Fast, so that the whole travel fits between two frames.
    const page = await open('/flight?speed=1000', { size: { width: 1280, height: 720 } });
    const earlier = [];
    for (const given of ROUND) {
      const s = await sim.shot(given);
      if (!given.isSuccess) {
        // A misread draws nothing new: the last read shot stays in the picture.
        await page.waitForFunction((id) => window.__views.at(-1)?.current?.id === id, s.shotID);
        const kept = await page.evaluate(() => document.getElementById('flight').innerHTML);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.equal(await page.evaluate(() => document.getElementById('flight').innerHTML), kept);
        assert.deepEqual(await page.evaluate(() => ({ ...document.getElementById('flight').dataset })),
          { shot: earlier.at(-1).shotID, state: 'done' });
        continue;
      }
      await drawn(page, s.shotID);
      const got = await page.evaluate(READ_FLIGHT);
      const near = (a, b, tol, what) => assert.ok(Math.abs(a - b) < tol, `${given.clubName} ${given.carryDistance}: ${what} ${a}, want ${b}`);
      near(got.side.endX, given.carryDistance, 0.1, 'side view lands at');
      near(got.side.endY, 0, 0.1, 'side view lands at the height');
      near(got.side.peak, given.height, 0.5, 'apex');
      near(got.top.endX, given.carryDistance, 0.1, 'top view lands at');
      near(got.top.endY, given.offline, 0.1, 'offline');
      assert.ok(got.side.labels.some((l) => / yd$/.test(l)) && got.side.labels.some((l) => / ft$/.test(l)));
      assert.ok(got.top.labels.some((l) => / yd L$/.test(l)) && got.top.labels.some((l) => / yd R$/.test(l)));
      // The session's earlier read shots stay behind as landing spots, the same club's marked.
      assert.equal(got.top.spots, earlier.length);
      assert.equal(got.top.sameClub, earlier.filter((e) => e.clubName === s.clubName).length);
      earlier.push(s);
    }
    // One view alone fills the page.
    const side = await open('/flight?view=side&speed=1000', { size: { width: 640, height: 360 } });
    await drawn(side, earlier.at(-1).shotID);
    assert.deepEqual(await side.evaluate(() => [...document.querySelectorAll('#flight .pane')].map((p) => p.dataset.pane)), ['side']);
    assert.deepEqual(page.errors, []);
    assert.deepEqual(side.errors, []);
  });

  test('the ball travels for the hang time divided by the speed, and not at all with reduced motion', async () => {
    const slow = await open('/flight?speed=2', { size: { width: 640, height: 360 } });
    await slow.waitForFunction(() => window.__views.length > 0);
    const still = await open('/flight', { size: { width: 640, height: 360 } });
    await still.emulateMedia({ reducedMotion: 'reduce' });
    await still.waitForFunction(() => window.__views.length > 0);
    const s = await sim.shot(hit('PW', 121.3, 1.8, { flightTime: 6 }));
    const shown = (page) => page.waitForFunction((id) => document.getElementById('flight').dataset.shot === id, s.shotID)
      .then(() => page.evaluate(() => document.getElementById('flight').dataset.state));
    // The ball sets off with the shot and is on its way for three seconds; without motion the
    // whole picture comes at once.
    assert.equal(await shown(slow), 'moving');
    assert.equal(await shown(still), 'done');
    await drawn(slow, s.shotID);
    assert.deepEqual(slow.errors, []);
  });

  test('the session table, newest first, and the clubs\' averages and spread', async () => {
    await ov.api('POST', '/api/session/new');
    const page = await open('/session?rows=4', { size: { width: 1280, height: 720 } });
    await page.waitForFunction(() => window.__views.at(-1)?.count === 0);
    // A body that is not a shot pushes nothing.
    await assert.rejects(sim.shot('7 Iron'), /400 bad shot: a shot is a JSON object/);
    const ids = [];
    for (const given of ROUND) ids.push((await sim.shot(given)).shotID);
    await page.waitForFunction((n) => window.__views.at(-1)?.count === n, ROUND.length);
    assert.deepEqual((await session()).shots.map((s) => s.id), [...ids].reverse());
    const table = await page.evaluate(() => ({
      head: [...document.querySelectorAll('#shots thead th')].map((t) => t.textContent),
      rows: [...document.querySelectorAll('#shots tbody tr')].map((tr) => ({
        id: tr.dataset.id,
        misread: tr.classList.contains('misread'),
        cells: [...tr.children].map((td) => td.textContent),
      })),
      clubs: [...document.querySelectorAll('#clubs tbody tr')].map((tr) => [...tr.children].map((td) => td.textContent)),
    }));
    const cfg = await ov.config();
    const on = (await ov.api('GET', '/api/config')).defs.filter((d) => cfg.metrics[d.key].on);
    assert.deepEqual(table.head, on.map((d) => d.label));
    const col = (key) => on.findIndex((d) => d.key === key);
    // The newest four, as the metric pages write them; a misread has no carry.
    const want = [
      [ids[5], false, '251.7yd', '7.5ydL', 'Driver'],
      [ids[4], false, '262.3yd', '14.1ydR', 'Driver'],
      [ids[3], false, '165.1yd', '0.8ydL', '7 Iron'],
      [ids[2], true, '\u2014'],
    ];
    assert.deepEqual(table.rows.map((r) => [r.id, r.misread, r.cells[col('carry')],
      ...(r.misread ? [] : [r.cells[col('offline')], r.cells[col('club')]])]), want);
    // Per club, in the order first used: shots, misreads, then mean and sample spread of carry
    // and offline over the shots that were read.
    assert.deepEqual(table.clubs, [
      ['7 Iron', '4', '1', '168.2yd', '3.0yd', '0.5ydL', '2.9yd'],
      ['Driver', '2', '0', '257.0yd', '7.5yd', '3.3ydR', '15.3yd'],
    ]);
    assert.deepEqual(page.errors, []);
  });

  test('a restart keeps the session; a new session clears it', async () => {
    const page = await open('/session', { size: { width: 1280, height: 720 } });
    // The page's stream is open before the shot: else a busy machine may restart the program
    // before the page has seen the shot at all.
    await page.waitForFunction(() => window.__views.length > 0);
    const s = await sim.shot(hit('9 Iron', 147.9, 4.4));
    const before = await until(async () => {
      const got = await session();
      return got.shots[0]?.id === s.shotID && got.current?.id === s.shotID && got;
    }, { what: 'the shot in the session' });
    assert.ok(before.count > 0);
    await ov.restart();
    // The page reconnects by itself; the start-up load of the latest shot adds nothing twice.
    await explained(ov, [page], () => page.waitForFunction(() => window.__views.length > 1 && window.__views.at(-1).count > 0));
    await until(async () => (await session()).current, { what: 'the start-up load' });
    const after = await session();
    assert.equal(after.count, before.count);
    assert.deepEqual(after.shots.map((x) => x.id), before.shots.map((x) => x.id));
    assert.equal(after.started, before.started);

    // The dock's "New session" starts it; its extra pages section names both pages.
    const dock = await openPage(browser, ov.origin + '/dock', { size: { width: 420, height: 900 } });
    assert.deepEqual(await dock.evaluate(() => [...document.querySelectorAll('#extra div')].map((d) => d.textContent)),
      [`Ball flight: ${ov.origin}/flight`, `Session: ${ov.origin}/session`]);
    // Its "Export session (CSV)" downloads the session: a header and a row per shot, oldest first.
    const [download] = await Promise.all([dock.waitForEvent('download'), dock.click('#export')]);
    assert.match(download.suggestedFilename(), /^korvane-session-\d{4}-\d{2}-\d{2}\.csv$/);
    const rows = (await readFile(await download.path(), 'utf8')).replace(/^\uFEFF/, '').split('\r\n');
    assert.equal(rows.pop(), '');
    assert.match(rows[0], /^Time,Club,Misread,Ball Speed \(mph\),Launch Angle \(\u00b0\),/);
    assert.equal(rows.length, after.count + 1);
    assert.match(rows.at(-1), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d,9 Iron,no,.*,147\.9,/);
    await dock.click('#new-session');
    await dock.waitForFunction(() => document.getElementById('msg').textContent === 'Started a new session.');
    // The sessions kept, newest first, each with its file: the one that just ended gives the
    // rows its export gave while it was the current one.
    await dock.waitForFunction(() => /^\S+ \S+ · 0 shots \(this session\)/.test(document.querySelector('#sessions li')?.textContent));
    const kept = await dock.evaluate(() => [...document.querySelectorAll('#sessions li')].map((li) => li.textContent));
    assert.match(kept[1], new RegExp(`^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d · ${after.count} shots · .*9 Iron.* CSV$`), kept.join('\n'));
    const [older] = await Promise.all([dock.waitForEvent('download'), dock.click('#sessions li:nth-child(2) a')]);
    assert.match(older.suggestedFilename(), /^korvane-session-\d{4}-\d{2}-\d{2}\.csv$/);
    assert.deepEqual((await readFile(await older.path(), 'utf8')).replace(/^\uFEFF/, '').split('\r\n'), [...rows, '']);
    assert.deepEqual(dock.errors, []);
    await page.waitForFunction(() => window.__views.at(-1).count === 0
      && document.querySelectorAll('#shots tbody tr').length === 0
      && document.querySelectorAll('#clubs tbody tr').length === 0);
    const next = await sim.shot(hit('9 Iron', 151.2, -2.0));
    await page.waitForFunction((id) => document.querySelector('#shots tbody tr')?.dataset.id === id, next.shotID);
    assert.equal((await session()).count, 1);
    assert.deepEqual(page.errors, []);
  });

  test('in metres: the flight picture and the session table switch at once, without a reload', async () => {
    await ov.api('POST', '/api/session/new');
    const flight = await open('/flight?speed=1000', { size: { width: 1280, height: 720 } });
    const table = await open('/session', { size: { width: 1280, height: 720 } });
    await table.waitForFunction(() => window.__views.at(-1)?.count === 0);
    const given = hit('7 Iron', 168.4, -3.2);
    const s = await sim.shot(given);
    await drawn(flight, s.shotID);
    await table.waitForFunction((id) => document.querySelector('#shots tbody tr')?.dataset.id === id, s.shotID);
    for (const page of [flight, table]) await page.evaluate(() => { window.__sameDocument = true; });
    const cfg = await ov.config();
    const on = (await ov.api('GET', '/api/config')).defs.filter((d) => cfg.metrics[d.key].on);
    const col = (key) => on.findIndex((d) => d.key === key);
    const cells = () => table.evaluate(() => ({
      shot: [...document.querySelector('#shots tbody tr').children].map((td) => td.textContent),
      club: [...document.querySelector('#clubs tbody tr').children].map((td) => td.textContent),
    }));
    const before = await cells();
    assert.deepEqual([before.shot[col('carry')], before.shot[col('offline')], before.shot[col('height')]],
      ['168.4yd', '3.2ydL', '91.5ft']);

    await ov.edit((c) => { c.units = { distance: 'm', height: 'm', speed: 'km/h' }; });
    await flight.waitForFunction(() => [...document.querySelectorAll('#flight .grid-label')].every((t) => !/yd|ft/.test(t.textContent))
      && document.getElementById('flight').dataset.state === 'done');
    const got = await flight.evaluate(READ_FLIGHT);
    const near = (a, b, tol, what) => assert.ok(Math.abs(a - b) < tol, `${what} ${a}, want ${b}`);
    near(got.side.endX, 168.4 * 0.9144, 0.1, 'side view lands at');
    near(got.side.peak, 91.5 * 0.3048, 0.2, 'apex');
    near(got.top.endX, 168.4 * 0.9144, 0.1, 'top view lands at');
    near(got.top.endY, -3.2 * 0.9144, 0.1, 'offline');
    assert.ok(got.side.labels.some((l) => / m$/.test(l)) && got.top.labels.some((l) => / m L$/.test(l)), got.side.labels.join());
    await table.waitForFunction((i) => document.querySelector('#shots tbody tr').children[i].textContent.endsWith('m'), col('carry'));
    const after = await cells();
    assert.deepEqual([after.shot[col('carry')], after.shot[col('offline')], after.shot[col('height')],
      after.shot[col('ballSpeed')], after.shot[col('launchAngle')]],
    ['154.0m', '2.9mL', '27.9m', '192.5km/h', before.shot[col('launchAngle')]]);
    assert.deepEqual(after.club, ['7 Iron', '1', '0', '154.0m', '0.0m', '2.9mL', '0.0m']);
    for (const page of [flight, table]) {
      assert.equal(await page.evaluate(() => window.__sameDocument), true, 'not reloaded');
      assert.deepEqual(page.errors, []);
    }

    // Back to the launch monitor's units: the settings file has no trace of them.
    await ov.edit((c) => { delete c.units; });
    await flight.waitForFunction(() => [...document.querySelectorAll('#flight .grid-label')].some((t) => / yd$/.test(t.textContent)));
    await table.waitForFunction((i) => document.querySelector('#shots tbody tr').children[i].textContent === '168.4yd', col('carry'));
    assert.equal(Object.hasOwn(await ov.file(), 'units'), false);
  });

  test('screenshots for the README', async () => {
    await ov.edit((cfg) => {
      const on = ['ballSpeed', 'launchAngle', 'spinRate', 'carry', 'total', 'offline', 'height', 'club'];
      for (const [k, m] of Object.entries(cfg.metrics)) m.on = on.includes(k);
    });
    await ov.api('POST', '/api/session/new');
    const shots = [];
    while (shots.filter((s) => s.isSuccess).length < 12) shots.push(await sim.shot());
    const last = shots.findLast((s) => s.isSuccess);
    const flight = await open('/flight?speed=1000', { size: { width: 960, height: 540 } });
    await drawn(flight, last.shotID);
    const table = await open('/session?rows=8', { size: { width: 960, height: 400 } });
    await table.waitForFunction((n) => window.__views.at(-1)?.count === n && document.querySelectorAll('#shots tbody tr').length === 8, shots.length);

    // Written into docs/ when missing there or when KO_UPDATE_DOCS is set; otherwise only
    // checked, so that test runs leave the work tree alone.
    const update = process.env.KO_UPDATE_DOCS;
    const docs = join(ROOT, 'docs');
    for (const [name, page] of [['flight.png', flight], ['session.png', table]]) {
      await page.addStyleTag({ content: 'html { background: #1f272d; }' });
      const png = await page.screenshot({ type: 'png' });
      assert.deepEqual([...png.subarray(1, 4)], [...Buffer.from('PNG')]);
      assert.ok(png.length < 200000, `${name} is ${png.length} bytes`);
      const dir = update || !existsSync(join(docs, name)) ? docs : home;
      await mkdir(dir, { recursive: true });
      await writeFile(join(dir, name), png);
      await page.close();
    }
  });
});
