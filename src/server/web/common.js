// Shared page module: the View stream, colours, fonts and the look of one metric.
// Imported by every page as /static/common.js; it touches no browser global at load
// time except behind a guard, so it also loads in Node for the unit tests.

const RETRY_MS = 1000;

// Families that exist on practically every Windows PC, so an uninstalled choice
// still renders in something close.
export const FALLBACK_FONTS = 'Bahnschrift, "Segoe UI", Arial, sans-serif';

// Opens one WebSocket to /ws (or another stream's path) on the page's own host and retries
// once a second for ever. One socket per page: OBS runs every source in one Chromium, which
// allows only six connections per host.
export function connect(onView, onStatus, path = '/ws') {
  const url = 'ws://' + location.host + path;
  let retry = null;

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

// Each metric node carries its own look as custom properties, so a panel can mix looks.
export function applyStyle(node, style) {
  const s = style || {};
  const props = node.style;
  props.setProperty('--value-font', fontStack(s.valueFont));
  props.setProperty('--label-font', fontStack(s.labelFont));
  props.setProperty('--value-size', String(s.valueSize));
  props.setProperty('--label-size', String(s.valueSize * s.labelSize));
  props.setProperty('--value-color', String(s.valueColor));
  props.setProperty('--label-color', String(s.labelColor));
  props.setProperty('--bg', rgba(s.bgColor, s.bgOpacity));
  props.setProperty('--align', String(s.align));
  node.dataset.align = String(s.align);
  node.classList.toggle('no-label', s.showLabel === false);
  node.classList.toggle('no-unit', s.showUnit === false);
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
    roomW: width - parseFloat(pad.paddingLeft) - parseFloat(pad.paddingRight),
    roomH: height - parseFloat(pad.paddingTop) - parseFloat(pad.paddingBottom),
    // Sizes at the look's own size.
    lineW: lineWidth(line) / fit[0],
    lineH: line.getBoundingClientRect().height / fit[0],
    labelW: shown ? textWidth(label) / fit[1] : 0,
    labelH: shown ? (label.getBoundingClientRect().height + parseFloat(labelStyle.marginBottom)) / fit[1] : 0,
  };
}

// Writes the fits of one measured node; true when they changed.
function applyFit(m) {
  const within = (room, size) => (size > room ? Math.max(room, 0) / size : 1);
  let value = within(m.roomW, m.lineW);
  let label = within(m.roomW, m.labelW);
  const tall = value * m.lineH + label * m.labelH;
  if (tall > m.roomH) {
    value *= m.roomH / tall;
    label *= m.roomH / tall;
  }
  const next = [value, label].map((f) => Math.max(0.01, Math.floor(f * 1000) / 1000));
  if (next[0] === m.fit[0] && next[1] === m.fit[1]) return false;
  next.forEach((f, i) => m.node.style.setProperty(FIT_PROPS[i], String(f)));
  return true;
}

// Fits the text of every node given. Sizes scale almost linearly with the fit; a second
// pass takes up what font hinting leaves over.
export function fitText(nodes) {
  if (typeof document === 'undefined' || typeof document.createRange !== 'function') return;
  let todo = [...nodes];
  for (let pass = 0; pass < 3 && todo.length; pass++) {
    const measured = todo.map(measure).filter(Boolean);
    todo = measured.filter(applyFit).map((m) => m.node);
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

export function renderMetric(node, m) {
  applyStyle(node, m.style);
  node.hidden = m.on === false;
  const missing = m.missing === true;
  node.querySelector('.label').textContent = m.label ?? '';
  node.querySelector('.value').textContent = m.value ?? '';
  const unit = node.querySelector('.unit');
  unit.textContent = missing ? '' : (m.unit ?? '');
  unit.classList.toggle('deg', m.unit === DEGREE);
  node.querySelector('.side').textContent = missing ? '' : (m.side ?? '');
  node.classList.toggle('missing', missing);
  fitSoon(node);
}
