// Shared page module: the View stream, colours, fonts and the look of one metric.
// Imported by every page as /static/common.js; it touches no browser global at load
// time except behind a guard, so it also loads in Node for the unit tests.

const RETRY_MS = 1000;

// Families that exist on practically every Windows PC, so an uninstalled choice
// still renders in something close.
export const FALLBACK_FONTS = 'Bahnschrift, "Segoe UI", Arial, sans-serif';

// Opens one WebSocket to /ws on the page's own host and retries once a second for ever.
// One socket per page: OBS runs every source in one Chromium, which allows only six
// connections per host.
export function connect(onView, onStatus) {
  const url = 'ws://' + location.host + '/ws';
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

// One observer for every metric node; without ResizeObserver the style sheet's 1vmin
// default of --u stays in force.
const observer =
  typeof ResizeObserver === 'function'
    ? new ResizeObserver((entries) => {
        for (const e of entries) {
          const box = e.contentRect;
          e.target.style.setProperty('--u', Math.min(box.width, box.height) / 100 + 'px');
        }
      })
    : null;

export function sizeUnit(node) {
  if (observer) observer.observe(node);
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
}
