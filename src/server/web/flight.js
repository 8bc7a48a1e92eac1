// The ball-flight picture: the curve model, the scales and the drawing of the flight page.
// Loads in Node too (no browser global is touched at load time), for the unit tests.
//
// Curve model, with distances in yards (the launch monitor's heights in feet are divided by 3,
// so angles are true angles):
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

// The side view: a function h(x) on [0, carry], and the points it must meet.
export function sideCurve(shot) {
  const C = finite(shot.carry);
  const H = finite(shot.height) * YARDS_PER_FOOT;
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

// The flight as points in yards: side [x, height] and top [x, sideways], SAMPLES + 1 each,
// then the roll's end.
export function flightPoints(shot) {
  const side = sideCurve(shot);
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
