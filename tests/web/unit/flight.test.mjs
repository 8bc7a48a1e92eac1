import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

const MODULE = new URL('../../../src/server/web/flight.js', import.meta.url);
const {
  sideCurve, topCurve, flightPoints, drawable, niceStep, progressAt, speedOf, viewOf, spots, scene, flightAt,
  keyframes, heightScale, YARDS_PER_FOOT,
} = await import(MODULE);

const deg = (rad) => (rad * 180) / Math.PI;
// The slope of f at x, from both sides (h small against a flight's yards).
const slope = (f, x, h = 1e-4) => (f(x + h) - f(x - h)) / (2 * h);
const slopeRight = (f, x, h = 1e-4) => (f(x + h) - f(x)) / h;
const slopeLeft = (f, x, h = 1e-4) => (f(x) - f(x - h)) / h;

// Shots as the simulator makes them for a range of clubs, and edge shapes.
const SHOTS = [
  { name: 'driver', carry: 275, total: 292, offline: 12.5, height: 96, apexDistance: 157,
    launchAngle: 10.9, launchDirection: 1.5, spinAxis: 4, descentAngle: 38, flightTime: 6.5 },
  { name: '7 iron', carry: 172, total: 178, offline: -6.2, height: 96, apexDistance: 98,
    launchAngle: 16.3, launchDirection: -2.5, spinAxis: -3, descentAngle: 50, flightTime: 6 },
  { name: 'wedge', carry: 100, total: 102, offline: 0, height: 75, apexDistance: 57,
    launchAngle: 30, launchDirection: 0, spinAxis: 0, descentAngle: 53, flightTime: 5.2 },
  { name: 'low punch', carry: 120, total: 150, offline: -20, height: 20, apexDistance: 70,
    launchAngle: 6, launchDirection: -8, spinAxis: -2, descentAngle: 20, flightTime: 3 },
];

describe('the side view', () => {
  for (const s of SHOTS) {
    test(`${s.name}: leaves at the launch angle, peaks at the apex, lands at carry at the descent angle`, () => {
      const c = sideCurve(s);
      const H = s.height * YARDS_PER_FOOT;
      assert.ok(Math.abs(c.h(0)) < 1e-9);
      assert.ok(Math.abs(deg(Math.atan(slopeRight(c.h, 0))) - s.launchAngle) < 0.05);
      assert.ok(Math.abs(c.h(s.apexDistance) - H) < 1e-9);
      assert.ok(Math.abs(slope(c.h, s.apexDistance)) < 1e-3, 'level at the apex');
      assert.ok(Math.abs(c.h(s.carry)) < 1e-9);
      assert.ok(Math.abs(deg(Math.atan(-slopeLeft(c.h, s.carry))) - s.descentAngle) < 0.05);
      // Never above the apex, never below the ground.
      for (let x = 0; x <= s.carry; x += s.carry / 500) {
        const h = c.h(x);
        assert.ok(h >= -1e-9 && h <= H + 1e-9, `h(${x}) = ${h}`);
      }
    });
  }

  test('a launch too steep for its apex is held so the ball never climbs past the apex', () => {
    const s = { carry: 100, height: 15, apexDistance: 20, launchAngle: 60, descentAngle: 80 };
    const c = sideCurve(s);
    for (let x = 0; x <= 100; x += 0.5) assert.ok(c.h(x) <= 5 + 1e-9 && c.h(x) >= -1e-9);
    assert.ok(Math.abs(c.h(20) - 5) < 1e-9);
  });

  test('without an apex distance inside the carry the apex goes to 55 % of it', () => {
    for (const apexDistance of [0, -3, 300]) {
      const c = sideCurve({ carry: 200, height: 90, apexDistance, launchAngle: 12, descentAngle: 45 });
      assert.ok(Math.abs(c.apexX - 110) < 1e-9);
      assert.ok(Math.abs(c.h(110) - 30) < 1e-9);
    }
  });
});

describe('the top view', () => {
  for (const s of SHOTS) {
    test(`${s.name}: starts along the launch direction, lands at the offline distance`, () => {
      const c = topCurve(s);
      assert.ok(Math.abs(c.y(0)) < 1e-12);
      assert.ok(Math.abs(deg(Math.atan(slopeRight(c.y, 0))) - s.launchDirection) < 0.05);
      assert.ok(Math.abs(c.y(s.carry) - s.offline) < 1e-9);
      // The roll goes on for total − carry.
      const roll = Math.hypot(c.end.x - s.carry, c.end.y - s.offline);
      assert.ok(Math.abs(roll - (s.total - s.carry)) < 1e-9);
    });
  }

  test('the flight points end at carry and offline, then at the roll', () => {
    const s = SHOTS[1];
    const p = flightPoints(s);
    assert.deepEqual(p.side[0], [0, 0]);
    const [sx, sh] = p.side.at(-1);
    assert.ok(Math.abs(sx - s.carry) < 1e-9 && Math.abs(sh) < 1e-9);
    const [tx, ty] = p.top.at(-1);
    assert.ok(Math.abs(tx - s.carry) < 1e-9 && Math.abs(ty - s.offline) < 1e-9);
    assert.deepEqual(p.sideEnd, [s.total, 0]);
  });
});

test('only read shots with a carry and a height are drawn', () => {
  const cases = [
    [null, false],
    [{ misread: true, carry: 100, height: 50 }, false],
    [{ misread: false, carry: 0, height: 50 }, false],
    [{ misread: false, carry: 100, height: 0 }, false],
    [{ misread: false, carry: 100, height: 50 }, true],
  ];
  for (const [shot, want] of cases) assert.equal(drawable(shot), want, JSON.stringify(shot));
});

test('page options: speed, view, grid steps', () => {
  const speeds = [['', 1], ['?speed=2', 2], ['?speed=0.5', 0.5], ['?speed=0', 1], ['?speed=-3', 1], ['?speed=x', 1]];
  for (const [q, want] of speeds) assert.equal(speedOf(q), want, q);
  const views = [['', 'both'], ['?view=side', 'side'], ['?view=top', 'top'], ['?view=SIDE', 'both']];
  for (const [q, want] of views) assert.equal(viewOf(q), want, q);
  const steps = [[300, 5, 100], [290, 5, 100], [120, 5, 25], [33, 3, 20], [10, 2, 5]];
  for (const [span, n, want] of steps) assert.equal(niceStep(span, n), want, `${span}/${n}`);
});

test('the ball\'s progress runs from 0 to 1 over the duration and never outside it', () => {
  // A fast page's whole travel fits between two frames; a frame stamped before the start (the
  // shot arrived between a frame's time and its callback) must not give a negative progress.
  const cases = [
    [1000, 1000, 6, 0], [1000, 1003, 6, 0.5], [1000, 1006, 6, 1], [1000, 1500, 6, 1],
    [1000, 990, 6, 0], [1000, 1, 6000, 0], [1000, 4000, 6000, 0.5], [1000, 900, 0, 1],
    [1000, 1000, -5, 1], [1000, 1000, NaN, 1],
  ];
  for (const [start, now, duration, want] of cases) {
    assert.equal(progressAt(start, now, duration), want, `${start} ${now} ${duration}`);
  }
});

test('landing spots: the newest read shots, oldest first, without the current one', () => {
  const shots = [
    { id: 'e', carry: 150, height: 80, offline: 1, club: '7 Iron' },
    { id: 'd', misread: true, club: '7 Iron' },
    { id: 'c', carry: 140, height: 80, offline: -2, club: '7 Iron' },
    { id: 'b', carry: 230, height: 90, offline: 9, club: 'Driver' },
    { id: 'a', carry: 228, height: 90, offline: 4, club: 'Driver' },
  ];
  assert.deepEqual(spots(shots, 'e', 2), [
    { x: 230, y: 9, club: 'Driver' },
    { x: 140, y: -2, club: '7 Iron' },
  ]);
  assert.equal(spots(shots, '', 20).length, 4);
});

describe('the picture', () => {
  const shot = { ...SHOTS[1], id: 'b', club: '7 Iron' };
  const earlier = [
    { ...SHOTS[0], id: 'a', club: 'Driver' },
    { ...SHOTS[2], id: 'w', club: '7 Iron' },
    { ...SHOTS[3], id: 'p', club: 'Driver' },
  ];
  const msg = { shots: [shot, ...earlier], look: { labelColor: '#b8c4cc', valueColor: '#ffffff' } };

  test('panes for each view; the newest spots, oldest first, the current club\'s marked', () => {
    const cases = [
      ['both', 20, ['side', 'top'], [false, true, false]],
      ['side', 20, ['side'], [false, true, false]],
      ['top', 2, ['top'], [true, false]],
    ];
    for (const [view, maxSpots, panes, mine] of cases) {
      const pic = scene(msg, shot, 960, 540, { view, maxSpots });
      assert.deepEqual(pic.panes.map((p) => p.pane), panes, view);
      for (const pane of pic.panes) assert.deepEqual(pane.spots.map((s) => s.mine), mine, `${view} ${pane.pane}`);
    }
  });

  test('a misread in the session leaves the picture as it was', () => {
    const misread = { id: 'm', misread: true, club: '7 Iron' };
    assert.deepEqual(scene({ ...msg, shots: [misread, ...msg.shots] }, shot, 960, 540),
      scene(msg, shot, 960, 540));
  });

  test('the ball on its way: the carry so far, then the landing and the roll', () => {
    const flight = scene(msg, shot, 960, 540).panes[0].flight;
    const pts = flight.points;
    const n = pts.length - 2;
    const mid = (a, b, t) => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t];
    const cases = [
      [0, 1, null, pts[0]],
      [0.425, 1 + n / 2, null, pts[n / 2]],
      [0.85, n + 1, pts[n], pts[n]],
      [0.925, n + 1, pts[n], mid(pts[n], pts[n + 1], 0.5)],
      [1, n + 1, pts[n], pts[n + 1]],
    ];
    for (const [progress, carried, landing, ball] of cases) {
      const f = flightAt(flight, progress);
      assert.equal(f.carry.length, carried, `at ${progress}`);
      assert.deepEqual(f.landing, landing, `at ${progress}`);
      f.ball.forEach((v, i) => assert.ok(Math.abs(v - ball[i]) < 1e-9, `ball at ${progress}`));
      if (landing) assert.deepEqual(f.roll, [pts[n], f.ball]);
    }
  });

  test('keyframes: the ball passes every point when the picture has it there, the path uncovered up to it', () => {
    for (const pane of scene(msg, shot, 960, 540).panes) {
      const k = keyframes(pane.flight);
      const reachAt = (offset) => {
        const j = k.reach.findIndex((f) => f.offset >= offset);
        if (j <= 0) return k.reach[0].x;
        const [a, b] = [k.reach[j - 1], k.reach[j]];
        return a.x + ((b.x - a.x) * (offset - a.offset)) / (b.offset - a.offset);
      };
      assert.deepEqual([k.ball[0].offset, k.ball.at(-1).offset, k.landed], [0, 1, 0.85]);
      for (const [i, f] of k.ball.entries()) {
        if (i) assert.ok(f.offset >= k.ball[i - 1].offset, 'in time order');
        const want = flightAt(pane.flight, f.offset).ball;
        assert.ok(Math.abs(f.x - want[0]) < 1e-9 && Math.abs(f.y - want[1]) < 1e-9, `${pane.pane} point ${i}`);
        assert.ok(Math.abs(reachAt(f.offset) - f.x) < 1e-6, `${pane.pane} uncovered to point ${i}`);
      }
    }
  });
});

describe('units', () => {
  test('one unit of height in units of distance', () => {
    const cases = [
      [undefined, YARDS_PER_FOOT],
      [{ distance: 'yd', height: 'ft' }, YARDS_PER_FOOT],
      [{ distance: 'm', height: 'm' }, 1],
      [{ distance: 'yd', height: 'm' }, 1 / 0.9144],
      [{ distance: 'm', height: 'ft' }, 0.3048],
      [{ distance: 'furlong', height: 'm' }, YARDS_PER_FOOT],
    ];
    for (const [units, want] of cases) {
      assert.ok(Math.abs(heightScale(units) - want) < 1e-12, JSON.stringify(units));
    }
    // The launch monitor's units draw exactly as they always have.
    assert.equal(heightScale({ distance: 'yd', height: 'ft' }), 1 / 3);
  });

  // A shot as the session gives it in metres: the same flight, every angle as it was.
  const inMetres = (s) => ({
    ...s, carry: s.carry * 0.9144, total: s.total * 0.9144, offline: s.offline * 0.9144,
    apexDistance: s.apexDistance * 0.9144, height: s.height * 0.3048,
  });

  for (const [units, toDistance] of [[{ distance: 'm', height: 'm' }, 1], [{ distance: 'yd', height: 'm' }, 1 / 0.9144]]) {
    test(`heights in metres, distances in ${units.distance}: true angles, the apex at its height`, () => {
      for (const s of SHOTS) {
        const m = inMetres(s);
        const shot = { ...m, carry: m.carry * toDistance, apexDistance: m.apexDistance * toDistance };
        const c = sideCurve(shot, heightScale(units));
        assert.ok(Math.abs(deg(Math.atan(slopeRight(c.h, 0))) - s.launchAngle) < 0.05, s.name);
        assert.ok(Math.abs(c.h(shot.apexDistance) - m.height * heightScale(units)) < 1e-9, s.name);
        assert.ok(Math.abs(deg(Math.atan(-slopeLeft(c.h, shot.carry))) - s.descentAngle) < 0.05, s.name);
      }
    });
  }

  test('the picture in metres: the same flight on axes in metres', () => {
    const units = { distance: 'm', height: 'm' };
    const shots = [{ ...inMetres(SHOTS[1]), id: 'b', club: '7 Iron' }, { ...inMetres(SHOTS[0]), id: 'a', club: 'Driver' }];
    const yards = scene({ shots: [{ ...SHOTS[1], id: 'b' }, { ...SHOTS[0], id: 'a' }] }, { ...SHOTS[1], id: 'b' }, 960, 540);
    const metres = scene({ shots, units }, shots[0], 960, 540);
    for (const [i, pane] of metres.panes.entries()) {
      for (const l of pane.labels) assert.match(l.text, /^0$|^[\d.]+ m( [LR])?$/, l.text);
      // Where the flight lands, read back through the pane's gridlines, in both units.
      const at = (p, axis, px) => {
        const g = p.lines.filter((l) => l['data-axis'] === axis);
        const [a, b] = [g[0], g.at(-1)];
        const pos = (l) => (axis === 'x' ? l.x1 : l.y1);
        return a['data-value'] + ((px - pos(a)) * (b['data-value'] - a['data-value'])) / (pos(b) - pos(a));
      };
      const land = (p) => p.flight.points.at(-2);
      const y = yards.panes[i];
      assert.ok(Math.abs(at(pane, 'x', land(pane)[0]) - at(y, 'x', land(y)[0]) * 0.9144) < 1e-6, pane.pane);
      if (pane.pane === 'top') {
        assert.ok(Math.abs(at(pane, 'y', land(pane)[1]) - at(y, 'y', land(y)[1]) * 0.9144) < 1e-6);
      } else {
        const peak = (p) => Math.max(...p.flight.points.map((q) => at(p, 'y', q[1])));
        assert.ok(Math.abs(peak(pane) - peak(y) * 0.3048) < 1e-6);
        // The same climb: metres up per metre along are a third of feet up per yard along.
        const climb = (p) => {
          const [a, b] = p.flight.points;
          return (at(p, 'y', b[1]) - at(p, 'y', a[1])) / (at(p, 'x', b[0]) - at(p, 'x', a[0]));
        };
        assert.ok(Math.abs(climb(pane) / climb(y) - 1 / 3) < 1e-6, `${climb(pane)} ${climb(y)}`);
      }
    }
  });
});
