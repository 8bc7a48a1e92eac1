// Shared page module: the View stream, colours, fonts and the look of one metric.
// Imported by every page as /static/common.js; it touches no browser global at load
// time except behind a guard, so it also loads in Node for the unit tests.

const RETRY_MS = 1000;

// Families that exist on practically every Windows PC, so an uninstalled choice
// still renders in something close.
export const FALLBACK_FONTS = 'Bahnschrift, "Segoe UI", Arial, sans-serif';

// Opens one WebSocket to /ws (or another stream's path) on the page's own host and retries
// once a second for ever. One socket per page: OBS runs every source in one Chromium, which
// allows only six connections per host. With `skipRepeats`, a message that is the same text as
// the one before it (a change the page does not show, such as a clip for the session) is
// neither parsed nor delivered.
export function connect(onView, onStatus, path = '/ws', { skipRepeats = false } = {}) {
  const url = 'ws://' + location.host + path;
  let retry = null;
  let previous = null;

  const schedule = () => {
    clearTimeout(retry);
    retry = setTimeout(open, RETRY_MS);
  };

  function open() {
    retry = null;
    let ws;
    try {
      ws = new WebSocket(url);
    } catch {
      if (onStatus) onStatus(false);
      schedule();
      return;
    }
    ws.onopen = () => {
      if (onStatus) onStatus(true);
    };
    ws.onmessage = (ev) => {
      if (skipRepeats) {
        if (ev.data === previous) return;
        previous = ev.data;
      }
      let view;
      try {
        view = JSON.parse(ev.data);
      } catch {
        return; // a broken message is dropped; the stream stays open
      }
      onView(view);
    };
    ws.onclose = () => {
      if (onStatus) onStatus(false);
      schedule();
    };
  }

  open();
}

const HEX6 = /^#?[0-9a-fA-F]{6}$/;

// "#rrggbb" (the "#" optional) and an opacity → a CSS rgba() text; anything else is
// "transparent" so a bad colour never paints a stray background.
export function rgba(hex, alpha) {
  const text = hex == null ? '' : String(hex);
  if (!HEX6.test(text)) return 'transparent';
  const n = parseInt(text.slice(-6), 16);
  const a = Number(alpha);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${Number.isFinite(a) ? a : 1})`;
}

const FONT_UNSAFE = /["\\;{}]/g;

// A family name quoted before the fallback list; the characters stripped here are the
// ones that could end the font-family value or the declaration.
export function fontStack(name) {
  const clean = (name == null ? '' : String(name)).replace(FONT_UNSAFE, '').trim();
  return clean ? `"${clean}", ${FALLBACK_FONTS}` : FALLBACK_FONTS;
}

// Writes that leave the node alone when it already shows what they would write: an unchanged
// shot or look then costs the page no style or layout work. Each tells whether it wrote.
function setProp(node, name, value) {
  if (node.style.getPropertyValue(name) === value) return false;
  node.style.setProperty(name, value);
  return true;
}

function setText(el, text) {
  if (el.textContent === text) return false;
  el.textContent = text;
  return true;
}

function setData(el, key, value) {
  if (el.dataset[key] === value) return false;
  el.dataset[key] = value;
  return true;
}

function setClass(el, cls, on) {
  if (el.classList.contains(cls) === on) return false;
  el.classList.toggle(cls, on);
  return true;
}

// Each metric node carries its own look as custom properties, so a panel can mix looks. True
// when the node's look changed.
export function applyStyle(node, style) {
  const s = style || {};
  const align = String(s.align);
  const writes = [
    setProp(node, '--value-font', fontStack(s.valueFont)),
    setProp(node, '--label-font', fontStack(s.labelFont)),
    setProp(node, '--value-size', String(s.valueSize)),
    setProp(node, '--label-size', String(s.valueSize * s.labelSize)),
    setProp(node, '--value-color', String(s.valueColor)),
    setProp(node, '--label-color', String(s.labelColor)),
    setProp(node, '--bg', rgba(s.bgColor, s.bgOpacity)),
    setProp(node, '--align', align),
    setData(node, 'align', align),
    setClass(node, 'no-label', s.showLabel === false),
    setClass(node, 'no-unit', s.showUnit === false),
  ];
  return writes.includes(true);
}

// Text that fits its cell. The sizes of the look are the most a text gets: the value line
// and the label each shrink (never grow) to the cell's width, and together to its height,
// whatever the font turns out to be. --value-fit and --label-fit scale every length of
// their text, so its width is proportional to them.
const FIT_PROPS = ['--value-fit', '--label-fit'];

function textWidth(el) {
  const range = document.createRange();
  range.selectNodeContents(el);
  return range.getBoundingClientRect().width;
}

// From the value's left edge to the right edge of the last span that is laid out: an empty
// unit or side still takes its gap.
function lineWidth(line) {
  let left = Infinity;
  let right = -Infinity;
  for (const span of line.children) {
    if (span.getClientRects().length === 0) continue; // not displayed
    const r = span.getBoundingClientRect();
    left = Math.min(left, r.left);
    right = Math.max(right, r.right);
  }
  return right > left ? right - left : 0;
}

// Reads what one node needs; nothing is written here, so measuring many nodes lays out once.
function measure(node) {
  if (!node.isConnected || node.hidden) return null;
  const width = node.clientWidth;
  const height = node.clientHeight;
  if (!width || !height) return null;
  const box = node.querySelector('.box');
  const label = node.querySelector('.label');
  const line = node.querySelector('.line');
  const pad = getComputedStyle(box);
  const fit = FIT_PROPS.map((p) => Number(node.style.getPropertyValue(p)) || 1);
  const labelStyle = getComputedStyle(label);
  const shown = labelStyle.display !== 'none';
  return {
    node,
    fit,
    missing: node.classList.contains('missing'),
    roomW: width - parseFloat(pad.paddingLeft) - parseFloat(pad.paddingRight),
    roomH: height - parseFloat(pad.paddingTop) - parseFloat(pad.paddingBottom),
    // Sizes at the look's own size.
    lineW: lineWidth(line) / fit[0],
    lineH: line.getBoundingClientRect().height / fit[0],
    labelW: shown ? textWidth(label) / fit[1] : 0,
    labelH: shown ? (label.getBoundingClientRect().height + parseFloat(labelStyle.marginBottom)) / fit[1] : 0,
  };
}

// A text that must shrink is given a hair more than the linear estimate, which font hinting
// can exceed, so that the check after it seldom has to shrink it again.
const SLACK = 0.995;

// A text whose new words still fit at its present size, and would gain less than this share by
// growing, keeps that size: a new size costs another layout (and a check after it) for a change
// nobody sees, and the values of one shot after another keep a steady size. The mark of a
// missing value, which the shot's club data or its next shot soon replaces, never grows.
const KEEP = 0.04;

// Writes the fits of one measured node; true when they changed. A check after a fit only
// shrinks: a text it finds inside its cell stays as it is.
function applyFit(m, check) {
  const within = (room, size) => (size > room ? (Math.max(room, 0) / size) * SLACK : 1);
  let value = within(m.roomW, m.lineW);
  let label = within(m.roomW, m.labelW);
  const tall = value * m.lineH + label * m.labelH;
  if (tall > m.roomH) {
    value *= (m.roomH / tall) * SLACK;
    label *= (m.roomH / tall) * SLACK;
  }
  const next = [value, label].map((f, i) => {
    const fit = Math.max(0.01, Math.floor(f * 1000) / 1000);
    if (check) return Math.min(fit, m.fit[i]);
    // Measured at its present size, which is no larger than the new fit: it fits as it is.
    const keep = m.fit[i] <= fit && (m.missing || m.fit[i] >= fit * (1 - KEEP));
    return keep ? m.fit[i] : fit;
  });
  if (next[0] === m.fit[0] && next[1] === m.fit[1]) return false;
  next.forEach((f, i) => m.node.style.setProperty(FIT_PROPS[i], String(f)));
  return true;
}

// Fits the text of every node given, measuring them together: one layout for all. Sizes scale
// almost linearly with the fit; the checks after it take up what font hinting leaves over.
export function fitText(nodes) {
  if (typeof document === 'undefined' || typeof document.createRange !== 'function') return;
  let todo = [...nodes];
  for (let pass = 0; pass < 3 && todo.length; pass++) {
    const measured = todo.map(measure).filter(Boolean);
    todo = measured.filter((m) => applyFit(m, pass > 0)).map((m) => m.node);
  }
}

// Nodes whose texts changed, fitted together once the current task is done.
const refit = new Set();
function fitSoon(node) {
  if (refit.size === 0) queueMicrotask(() => {
    const nodes = [...refit];
    refit.clear();
    fitText(nodes);
  });
  refit.add(node);
}

// One observer for every metric node; without ResizeObserver the style sheet's 1vmin
// default of --u stays in force.
const observed = new Set();
const observer =
  typeof ResizeObserver === 'function'
    ? new ResizeObserver((entries) => {
        for (const e of entries) {
          const box = e.contentRect;
          e.target.style.setProperty('--u', Math.min(box.width, box.height) / 100 + 'px');
        }
        fitText(entries.map((e) => e.target));
      })
    : null;

// A font that arrives late changes every width.
if (typeof document !== 'undefined' && document.fonts && document.fonts.addEventListener) {
  document.fonts.addEventListener('loadingdone', () => fitText(observed));
}

export function sizeUnit(node) {
  if (!observer) return;
  observed.add(node);
  observer.observe(node);
}

function block(tag, cls) {
  const el = document.createElement(tag);
  el.className = cls;
  return el;
}

export function metricEl() {
  const node = block('div', 'metric');
  const box = block('div', 'box');
  const line = block('div', 'line');
  line.append(block('span', 'value'), block('span', 'unit'), block('span', 'side'));
  box.append(block('div', 'label'), line);
  node.append(box);
  sizeUnit(node);
  return node;
}

const DEGREE = '\u00b0';

// What each metric node was last given, and its look, as JSON text: a node given the same again
// is left alone without reading anything back from it.
const given = new WeakMap();
const looks = new WeakMap();

// Shows one metric. Only what differs from what the node shows is written, and the text is
// fitted again only when something that sizes it changed (its texts, its look, being shown).
export function renderMetric(node, m) {
  const text = JSON.stringify(m);
  if (given.get(node) === text) return;
  given.set(node, text);
  const look = JSON.stringify(m.style ?? null);
  let changed = false;
  if (looks.get(node) !== look) {
    looks.set(node, look);
    changed = applyStyle(node, m.style);
  }
  const hidden = m.on === false;
  if (node.hidden !== hidden) {
    node.hidden = hidden;
    changed = true;
  }
  const missing = m.missing === true;
  const unit = node.querySelector('.unit');
  changed = setText(node.querySelector('.label'), String(m.label ?? '')) || changed;
  changed = setText(node.querySelector('.value'), String(m.value ?? '')) || changed;
  changed = setText(unit, missing ? '' : String(m.unit ?? '')) || changed;
  changed = setClass(unit, 'deg', m.unit === DEGREE) || changed;
  changed = setText(node.querySelector('.side'), missing ? '' : String(m.side ?? '')) || changed;
  setClass(node, 'missing', missing);
  if (changed && !hidden) fitSoon(node);
}
