// The ball-flight picture: the curve model, the scales and the drawing of the flight page.
// Loads in Node too (no browser global is touched at load time), for the unit tests.
//
// Curve model, in the units of the session message (the launch monitor's yards and feet unless
// the settings choose metres), with heights put on the distance scale (feet divided by 3 when
// distances are in yards) so that angles are true angles:
//
// Side view, height h over downrange distance x, carry C, apex height H at distance A:
//   two cubic Hermite pieces, [0, A] from (0, 0) with slope tan(launch angle) to (A, H) with
//   slope 0, and [A, C] from (A, H) with slope 0 to (C, 0) with slope -tan(descent angle).
//   Each piece passes exactly through its end points with exactly those slopes. Where a slope
//   is steeper than three times the piece's mean slope, the piece would swing past the apex (or
//   below the ground), so that slope is held at three times the mean (the monotone limit of
//   Fritsch and Carlson); measured shots do not come near it. Without a usable apex distance
//   the apex is put at 55 % of the carry. The roll runs along the ground from C to the total.
//
// Top view, sideways offset y (negative is left) over x:
//   y(x) = tan(launch direction)·x + (O − tan(launch direction)·C)·(x/C)², O the offline:
//   it starts along the launch direction, lands exactly at the offline distance, and bends one
//   way all along, as the spin axis turns it. The roll goes on from the landing point in the
//   direction the ball lands in, for total − carry.

export const YARDS_PER_FOOT = 1 / 3;
const METRES = { yd: 0.9144, ft: 0.3048, m: 1 };

// How long one unit of height is in units of distance, for the session message's units.
export function heightScale(units) {
  const d = units && units.distance;
  const h = units && units.height;
  if (!Object.hasOwn(METRES, d) || !Object.hasOwn(METRES, h) || (d === 'yd' && h === 'ft')) return YARDS_PER_FOOT;
  return d === h ? 1 : METRES[h] / METRES[d];
}
export const SAMPLES = 96;

const rad = (deg) => (Math.PI * deg) / 180;
const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Cubic Hermite on [x0, x1] with values y0, y1 and slopes m0, m1.
function hermite(x0, y0, m0, x1, y1, m1) {
  const w = x1 - x0;
  return (x) => {
    const t = (x - x0) / w;
    const t2 = t * t;
    const t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * w * m0 +
      (-2 * t3 + 3 * t2) * y1 + (t3 - t2) * w * m1;
  };
}

// Holds a slope to the monotone limit of its piece: at most 3 × the mean slope in size.
function limit(slope, mean) {
  const max = 3 * Math.abs(mean);
  return Math.sign(slope) * Math.min(Math.abs(slope), max);
}

// True when the shot can be drawn: read, with a carry and a height.
export function drawable(shot) {
  return !!shot && shot.misread !== true && finite(shot.carry) > 0 && finite(shot.height) > 0;
}

// The side view: a function h(x) on [0, carry], and the points it must meet; `perHeight` is
// the length of one unit of height in units of distance.
export function sideCurve(shot, perHeight = YARDS_PER_FOOT) {
  const C = finite(shot.carry);
  const H = finite(shot.height) * perHeight;
  let A = finite(shot.apexDistance);
  if (!(A > 0 && A < C)) A = 0.55 * C;
  const up = limit(Math.tan(rad(finite(shot.launchAngle))), H / A);
  const down = -limit(Math.tan(rad(finite(shot.descentAngle))), H / (C - A));
  const rise = hermite(0, 0, up, A, H, 0);
  const fall = hermite(A, H, 0, C, 0, down);
  const h = (x) => (x <= A ? rise(x) : fall(x));
  return { h, carry: C, apexX: A, apexH: H, total: Math.max(C, finite(shot.total)) };
}

// The top view: a function y(x) on [0, carry], and where the roll ends.
export function topCurve(shot) {
  const C = finite(shot.carry);
  const O = finite(shot.offline);
  const s0 = Math.tan(rad(finite(shot.launchDirection)));
  const k = (O - s0 * C) / (C * C);
  const y = (x) => s0 * x + k * x * x;
  const landing = Math.atan(s0 + 2 * k * C);
  const roll = Math.max(0, finite(shot.total) - C);
  return {
    y,
    carry: C,
    offline: O,
    end: { x: C + roll * Math.cos(landing), y: O + roll * Math.sin(landing) },
  };
}

// The flight as points in units of distance: side [x, height] and top [x, sideways], SAMPLES + 1
// each, then the roll's end.
export function flightPoints(shot, perHeight = YARDS_PER_FOOT) {
  const side = sideCurve(shot, perHeight);
  const top = topCurve(shot);
  const s = [];
  const t = [];
  for (let i = 0; i <= SAMPLES; i++) {
    const x = (side.carry * i) / SAMPLES;
    s.push([x, side.h(x)]);
    t.push([x, top.y(x)]);
  }
  return { side: s, top: t, sideEnd: [side.total, 0], topEnd: [top.end.x, top.end.y] };
}

// A step of 1, 2, 2.5 or 5 times a power of ten that cuts `span` into about `count` parts.
export function niceStep(span, count) {
  const raw = Math.max(span, 1e-9) / Math.max(count, 1);
  const p = 10 ** Math.floor(Math.log10(raw));
  for (const m of [1, 2, 2.5, 5, 10]) {
    if (m * p >= raw) return m * p;
  }
  return 10 * p;
}

// A linear map from [d0, d1] onto [p0, p1].
export function scale(d0, d1, p0, p1) {
  const k = (p1 - p0) / (d1 - d0 || 1);
  return (v) => p0 + (v - d0) * k;
}

// How far the ball is along its path at frame time `now`, from 0 to 1, for an animation whose
// first frame came at `start`. A frame's time can lie before the moment the shot arrived, so the
// clock starts at the first frame and never runs backwards.
export function progressAt(start, now, duration) {
  if (!(duration > 0)) return 1;
  return Math.min(1, Math.max(0, (now - start) / duration));
}

// The page's `?speed=` factor: a positive number, 1 otherwise.
export function speedOf(search) {
  const v = parseFloat(new URLSearchParams(search).get('speed'));
  return v > 0 && Number.isFinite(v) ? v : 1;
}

// "side", "top" or "both" (the default) from `?view=`.
export function viewOf(search) {
  const v = new URLSearchParams(search).get('view');
  return v === 'side' || v === 'top' ? v : 'both';
}

// The landing spots to draw behind the current shot: the newest `max` read shots, oldest
// first, without the current one.
export function spots(shots, currentID, max = 20) {
  const out = [];
  for (const s of shots || []) {
    if (out.length >= max) break;
    if (!drawable(s) || (currentID && s.id === currentID)) continue;
    out.push({ x: finite(s.carry), y: finite(s.offline), club: s.club || '' });
  }
  return out.reverse();
}

// A round number just above `v`, in steps of about a `parts`th of it.
function roundUp(v, parts) {
  const step = niceStep(v, parts);
  return { max: Math.ceil(v / step) * step, step };
}

// The share of the travel time that the carry takes; the roll takes the rest.
const CARRY_SHARE = 0.85;

// The picture for one session message on a page of `width` × `height` pixels, as plain data in
// page coordinates: per pane its background, gridlines (with the attributes they are drawn
// with), labels, landing spots, and the current shot's path. The page draws the still parts once
// and the moving ball from `flightAt`; two equal scenes draw the same picture.
export function scene(msg, shot, width, height, { view = 'both', maxSpots = 20 } = {}) {
  const W = Math.max(1, width);
  const H = Math.max(1, height);
  const look = msg.look || {};
  const units = msg.units || { distance: 'yd', height: 'ft' };
  const perHeight = heightScale(units);
  const font = Math.max(10, Math.min(W, H) * 0.035);
  const others = spots(msg.shots, shot && shot.id, maxSpots);
  const pts = shot ? flightPoints(shot, perHeight) : null;
  let reach = 50;
  for (const s of others) reach = Math.max(reach, s.x);
  if (pts) reach = Math.max(reach, pts.sideEnd[0], pts.topEnd[0]);
  const xs = roundUp(reach * 1.05, 5);
  const names = view === 'both' ? ['side', 'top'] : [view];
  const gap = font * 0.6;
  const paneH = (H - gap * (names.length - 1)) / names.length;
  const currentClub = shot ? shot.club || '' : null;
  const r = font * 0.28;

  const panes = names.map((pane, i) => {
    const top = i * (paneH + gap);
    const left = font * 5;
    const right = W - font * 1.2;
    const y0 = top + font * 1.2;
    const y1 = top + paneH - font * 2.2;
    const sx = scale(0, xs.max, left, right);
    const lines = [];
    const labels = [];
    // Distance gridlines, with labels in the message's unit.
    for (let d = 0; d <= xs.max + 1e-9; d += xs.step) {
      lines.push({ class: 'grid', 'data-axis': 'x', 'data-value': d, x1: sx(d), x2: sx(d), y1: y0, y2: y1 });
      // The outer labels stay inside the picture.
      const anchor = d === 0 ? 'start' : d + xs.step > xs.max + 1e-9 ? 'end' : 'middle';
      labels.push({ x: sx(d), y: y1 + font * 1.3, text: `${d} ${units.distance}`, anchor });
    }
    let sy;
    if (pane === 'side') {
      let peak = 10;
      if (pts) for (const p of pts.side) peak = Math.max(peak, p[1] / perHeight);
      const hs = roundUp(peak * 1.15, 3);
      sy = scale(0, hs.max * perHeight, y1, y0);
      for (let f = hs.step; f <= hs.max + 1e-9; f += hs.step) {
        const y = sy(f * perHeight);
        lines.push({ class: 'grid', 'data-axis': 'y', 'data-value': f, x1: left, x2: right, y1: y, y2: y });
        labels.push({ x: left - font * 0.4, y: y + font * 0.35, text: `${f} ${units.height}`, anchor: 'end' });
      }
      lines.push({ class: 'ground', x1: left, x2: right, y1: sy(0), y2: sy(0) });
    } else {
      let wide = 10;
      for (const s of others) wide = Math.max(wide, Math.abs(s.y));
      if (pts) for (const p of [...pts.top, pts.topEnd]) wide = Math.max(wide, Math.abs(p[1]));
      const ls = roundUp(wide * 1.15, 2);
      // Left of the target line is drawn above it.
      sy = scale(-ls.max, ls.max, y0, y1);
      for (let l = -ls.max; l <= ls.max + 1e-9; l += ls.step) {
        const side = l < 0 ? ' L' : l > 0 ? ' R' : '';
        lines.push({
          class: l === 0 ? 'ground' : 'grid', 'data-axis': 'y', 'data-value': l,
          x1: left, x2: right, y1: sy(l), y2: sy(l),
        });
        labels.push({
          x: left - font * 0.4, y: sy(l) + font * 0.35, anchor: 'end',
          text: `${Math.abs(l)}${l ? ' ' + units.distance : ''}${side}`,
        });
      }
    }
    const landings = others.map((s) => ({
      x: sx(s.x), y: pane === 'side' ? sy(0) : sy(s.y),
      mine: currentClub !== null && s.club === currentClub,
    }));
    let flight = null;
    if (pts) {
      const page = (p) => [sx(p[0]), sy(p[1])];
      const path = pane === 'side' ? pts.side : pts.top;
      const end = pane === 'side' ? pts.sideEnd : pts.topEnd;
      flight = { points: [...path.map(page), page(end)], width: Math.max(2, font * 0.18) };
    }
    return { pane, box: { x: 0, y: top, width: W, height: paneH, rx: font * 0.5 }, lines, labels, spots: landings, r, flight };
  });
  return {
    width: W, height: H, font, panes,
    labelColor: look.labelColor || '#b8c4cc',
    valueColor: look.valueColor || '#ffffff',
    bgColor: look.bgColor,
    bgOpacity: look.bgOpacity ?? 0.6,
    labelFont: look.labelFont,
  };
}

// Where a pane's ball is at `progress` (0 to 1 of the whole travel): the carry drawn so far,
// and once it has landed the landing point and the roll so far. The carry takes most of the
// time, the roll the rest.
export function flightAt(flight, progress) {
  const all = flight.points;
  const n = all.length - 2;
  const carryDone = Math.min(1, Math.max(0, progress) / CARRY_SHARE);
  const carry = all.slice(0, 1 + Math.round(carryDone * n));
  if (carryDone < 1) return { carry, landing: null, roll: null, ball: carry[carry.length - 1] };
  const rollDone = Math.min(1, Math.max(0, (progress - CARRY_SHARE) / (1 - CARRY_SHARE)));
  const [a, b] = [all[n], all[n + 1]];
  const end = [a[0] + (b[0] - a[0]) * rollDone, a[1] + (b[1] - a[1]) * rollDone];
  return { carry, landing: a, roll: [a, end], ball: end };
}

// The travel of a pane's flight as keyframes over its time (offsets from 0 to 1): where the ball
// is, and how far along the distance axis the drawn path reaches (the path's points lie at equal
// steps of distance, so the reach grows evenly while the ball carries). The ball goes from
// point to point in straight lines, as the drawn path does, and lands at `landed`.
export function keyframes(flight) {
  const all = flight.points;
  const n = all.length - 2;
  const ball = all.slice(0, n + 1).map(([x, y], i) => ({ offset: (CARRY_SHARE * i) / n, x, y }));
  ball.push({ offset: 1, x: all[n + 1][0], y: all[n + 1][1] });
  const reach = [
    { offset: 0, x: all[0][0] }, { offset: CARRY_SHARE, x: all[n][0] }, { offset: 1, x: all[n + 1][0] },
  ];
  return { ball, reach, landed: CARRY_SHARE };
}
