// The dock's copy of the settings beside the program's: another dock (or a browser showing the
// dock) may save at any time, so a dock follows the program's copy and saves only what its
// own user changed. A path names one value in the settings: ['speed'], ['look', 'valueSize'],
// ['metrics', 'carry', 'style'].

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function getPath(obj, path) {
  let at = obj;
  for (const key of path) {
    if (!isObject(at) || !Object.hasOwn(at, key)) return undefined;
    at = at[key];
  }
  return at;
}

// Sets the value at path, making the objects on the way; undefined removes it.
function setPath(obj, path, value) {
  let at = obj;
  for (const key of path.slice(0, -1)) {
    if (!isObject(at[key])) at[key] = {};
    at = at[key];
  }
  const last = path.at(-1);
  if (value === undefined) delete at[last];
  else at[last] = value;
}

// A copy of the program's settings with the value at each of the paths taken from local (where
// local has none, the program's is removed too).
export function withEdits(server, local, paths) {
  const out = structuredClone(server);
  for (const path of paths) {
    const v = getPath(local, path);
    setPath(out, path, v === undefined ? undefined : structuredClone(v));
  }
  return out;
}

// Makes target equal to source without replacing an object that both have: the dock's
// controls hold references into them. True when anything changed.
function assignInPlace(target, source) {
  let changed = false;
  for (const key of Object.keys(target)) {
    if (!Object.hasOwn(source, key)) {
      delete target[key];
      changed = true;
    }
  }
  for (const [key, v] of Object.entries(source)) {
    if (isObject(v) && isObject(target[key])) {
      changed = assignInPlace(target[key], v) || changed;
    } else if (!Object.hasOwn(target, key) || !same(target[key], v)) {
      target[key] = v;
      changed = true;
    }
  }
  return changed;
}

function same(a, b) {
  if (isObject(a) && isObject(b)) {
    const keys = Object.keys(a);
    return keys.length === Object.keys(b).length && keys.every((k) => Object.hasOwn(b, k) && same(a[k], b[k]));
  }
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => same(x, b[i]));
  return Object.is(a, b);
}

// Takes the program's settings into local, in place, except at the paths kept (edited here
// and not yet saved, or being edited). True when anything changed.
export function follow(local, server, kept) {
  return assignInPlace(local, withEdits(server, local, kept));
}

// What a View shows of the hub's state alone; the settings do not change it.
const STATE_KEYS = ['live', 'connected', 'clipURL', 'clipSeq', 'clipStatus', 'shotTime', 'source', 'misread'];
// What a View shows of the settings alone.
const metricSettings = (m) => (isObject(m) ? [m.label, m.unit, m.on, m.style] : null);
const settingsPart = (v) => [v.korvane, v.misreadTag, v.video,
  isObject(v.metrics) ? Object.keys(v.metrics).sort().map((k) => [k, metricSettings(v.metrics[k])]) : null];

// Whether the settings may have changed between two Views that one stream received in turn
// (prev null: the first after the stream opened). A save makes the program send its unchanged
// state again, so a View whose state equals the one before may carry new settings, and so may
// one whose settings part differs. A View that brings a new state under the same settings part
// is taken as bringing none: a save merges into it only when both come while the stream is
// busy sending, and a save reads the program's copy first in any case.
export function settingsMayDiffer(prev, next) {
  if (!isObject(prev) || !isObject(next)) return true;
  if (STATE_KEYS.every((k) => same(prev[k], next[k]))) return true;
  return !same(settingsPart(prev), settingsPart(next));
}

// What each quantity may be shown in, the launch monitor's unit first.
export const UNIT_CHOICES = {
  distance: ['yd', 'm'],
  height: ['ft', 'm'],
  speed: ['mph', 'km/h', 'm/s'],
};

// The dock's one choice for all three.
export const UNIT_PRESETS = [
  { name: 'Launch monitor (yd, ft, mph)', units: { distance: 'yd', height: 'ft', speed: 'mph' } },
  { name: 'Metric (m, km/h)', units: { distance: 'm', height: 'm', speed: 'km/h' } },
  { name: 'Metric (m, m/s)', units: { distance: 'm', height: 'm', speed: 'm/s' } },
];

// The unit of each quantity under the settings `cfg`: a member left out (or one this dock does
// not know) is the launch monitor's.
export function unitsOf(cfg) {
  const set = isObject(cfg) && isObject(cfg.units) ? cfg.units : {};
  const out = {};
  for (const [q, allowed] of Object.entries(UNIT_CHOICES)) {
    out[q] = allowed.includes(set[q]) ? set[q] : allowed[0];
  }
  return out;
}

// The index of the preset that `units` are, or -1 for a mix of their own.
export function presetOf(units) {
  return UNIT_PRESETS.findIndex((p) => Object.keys(UNIT_CHOICES).every((q) => p.units[q] === units[q]));
}

// The unit a metric of the catalogue unit `unit` is shown in under `units`.
export function shownUnit(unit, units) {
  if (unit === 'yd') return units.distance;
  if (unit === 'ft') return units.height;
  if (unit === 'mph') return units.speed;
  return unit;
}
