// A stand-in for the program's web front, for trying the page files in a real browser
// before the server exists: the page routes and /static/ from src/server/web, a fake
// settings API that records what it receives, and a fake "/ws" injected into the page.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';

const WEB = new URL('../../../src/server/web/', import.meta.url);

export const CATALOGUE = [
  ['ballSpeed', 'Ball Speed', 'mph', 1, true], ['launchAngle', 'Launch Angle', '°', 1, true],
  ['launchDirection', 'Launch Dir', '°', 1, true], ['spinRate', 'Spin', 'rpm', 0, true],
  ['spinAxis', 'Spin Axis', '°', 1, true], ['backSpin', 'Back Spin', 'rpm', 0, true],
  ['sideSpin', 'Side Spin', 'rpm', 0, true], ['carry', 'Carry', 'yd', 1, true],
  ['total', 'Total', 'yd', 1, true], ['offline', 'Offline', 'yd', 1, true],
  ['height', 'Height', 'ft', 1, true], ['apexDistance', 'Apex Dist', 'yd', 1, false],
  ['descentAngle', 'Descent', '°', 1, true], ['flightTime', 'Hang Time', 's', 2, true],
  ['clubSpeed', 'Club Speed', 'mph', 1, true], ['attackAngle', 'Attack Angle', '°', 1, true],
  ['clubPath', 'Club Path', '°', 1, true], ['clubImpact', 'Impact', '', 1, false],
  ['smash', 'Smash', '', 2, true], ['club', 'Club', '', 0, true],
].map(([key, label, unit, decimals, on]) => ({ key, label, unit, decimals, on }));

export const LOOK = {
  valueFont: 'Bahnschrift', labelFont: 'Bahnschrift', valueSize: 45, labelSize: 0.4,
  valueColor: '#ffffff', labelColor: '#b8c4cc', bgColor: '#000000', bgOpacity: 0.6,
  showLabel: true, showUnit: true, align: 'center',
};

export function settings() {
  return {
    korvane: 'korvane.local', port: 8765, replays: 0, after: 'hold', speed: 1, misreadTag: true,
    look: structuredClone(LOOK),
    metrics: Object.fromEntries(CATALOGUE.map((d) => [d.key, { on: d.on, label: '', decimals: -1, style: {} }])),
  };
}

// A View as the program sends it; `on` lists the metrics switched on (all by default).
export function view({ on, values = {}, ...over } = {}) {
  const metrics = {};
  for (const d of CATALOGUE) {
    const value = values[d.key];
    metrics[d.key] = {
      key: d.key, label: d.label, value: value ?? '—', unit: d.unit, side: '', missing: value == null,
      on: on ? on.includes(d.key) : d.on, style: { ...LOOK },
    };
  }
  return {
    live: false, connected: false, clipURL: '', clipSeq: 0, clipStatus: '', korvane: 'korvane.local',
    shotTime: '', source: '', misread: false, misreadTag: true, metrics,
    order: CATALOGUE.map((d) => d.key), video: { replays: 0, after: 'hold', speed: 1 }, ...over,
  };
}

// A shot of the session stream: its table cells (carry, offline, club) and the numbers the
// flight picture needs; `i` makes the id and varies the figures. The cells come as the session
// page asks for them ("cells=short"): without their key and label.
export function sessionShot(i, { club = '7 Iron', carry = 150 + i, offline = (i % 5) - 2, misread = false, ...over } = {}) {
  const cell = (key, value, unit, side = '') => ({
    value, unit, side, missing: misread && key !== 'club', on: true, style: { ...LOOK },
  });
  return {
    id: `shot-${i}`, time: '10:00:00', source: 'live', club, misread,
    carry: misread ? 0 : carry, total: misread ? 0 : carry + 6, offline: misread ? 0 : offline,
    height: misread ? 0 : 90, apexDistance: misread ? 0 : carry * 0.57, launchAngle: 16, launchDirection: 1,
    spinAxis: 2, descentAngle: 48, flightTime: 5.8,
    cells: [
      cell('carry', misread ? '\u2014' : carry.toFixed(1), 'yd'),
      cell('offline', misread ? '\u2014' : Math.abs(offline).toFixed(1), 'yd', offline < 0 ? 'L' : offline > 0 ? 'R' : ''),
      cell('club', club, ''),
    ],
    ...over,
  };
}

// A session stream message with these shots, newest first, and one club line per club.
export function sessionMessage(shots, over = {}) {
  const clubs = [...new Set(shots.map((s) => s.club))].map((club) => {
    const mine = shots.filter((s) => s.club === club);
    const stat = (value) => ({ value, unit: 'yd', side: '', missing: false, on: true, style: { ...LOOK } });
    return {
      club, shots: mine.length, misreads: mine.filter((s) => s.misread).length,
      meanCarry: stat('150.0'), sdCarry: stat('3.0'), meanOffline: stat('1.0'), sdOffline: stat('2.0'),
    };
  });
  return {
    started: '2025-05-01 10:00', count: shots.length,
    columns: [{ key: 'carry', label: 'Carry', unit: 'yd' }, { key: 'offline', label: 'Offline', unit: 'yd' },
      { key: 'club', label: 'Club', unit: '' }],
    shots, clubs, current: shots[0] ?? null, look: { ...LOOK }, units: { distance: 'yd', height: 'ft' }, ...over,
  };
}

// Replaces the page's WebSocket: each socket opens on the next turn, and the test pushes
// Views or closes it through window.__ws.
export const FAKE_SOCKET = `
  window.__sockets = [];
  window.WebSocket = class {
    constructor(url) {
      this.url = url;
      window.__sockets.push(this);
      setTimeout(() => this.onopen && this.onopen({}), 0);
    }
    close() { this.onclose && this.onclose({}); }
  };
  window.__push = (v) => window.__sockets.at(-1).onmessage({ data: JSON.stringify(v) });
`;

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8' };
const PAGES = {
  '/video': 'video.html', '/panel': 'panel.html', '/dock': 'dock.html', '/session': 'session.html',
  '/flight': 'flight.html',
};

export async function startServer() {
  const state = {
    requests: [],
    config: settings(),
    fonts: { families: ['Arial', 'Bahnschrift', 'DejaVu Sans'] },
    answers: {}, // path → [status, body, type, held] to answer instead, once `held` (a promise) settles
  };
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    let body = '';
    for await (const chunk of req) body += chunk;
    state.requests.push({ method: req.method, path: url.pathname, query: url.search, overlay: req.headers['x-overlay'], body });
    const send = (status, text, type = 'text/plain; charset=utf-8') => {
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(text);
    };
    const file = async (name) => {
      try {
        send(200, await readFile(new URL(name, WEB)), TYPES[name.slice(name.lastIndexOf('.'))]);
      } catch {
        send(404, '404 page not found\n');
      }
    };
    if (req.method !== 'GET' && req.headers['x-overlay'] !== '1') return send(403, 'missing X-Overlay header\n');
    const canned = state.answers[`${req.method} ${url.pathname}`];
    if (canned) {
      await canned[3];
      return canned[0] === 204 ? send(204, '') : send(canned[0], canned[1], canned[2]);
    }
    if (PAGES[url.pathname]) return file(PAGES[url.pathname]);
    if (url.pathname.startsWith('/metric/')) return file('metric.html');
    if (url.pathname.startsWith('/static/')) return file(url.pathname.slice(8));
    const json = (v) => send(200, JSON.stringify(v) + '\n', 'application/json');
    switch (`${req.method} ${url.pathname}`) {
      case 'GET /api/config':
        return json({ config: state.config, defs: CATALOGUE.map(({ on, ...d }) => d) });
      case 'PUT /api/config':
        state.config = JSON.parse(body);
        return json(state.config);
      case 'GET /api/fonts':
        return json(state.fonts);
      case 'POST /api/replay':
      case 'POST /api/load-latest':
      case 'POST /api/log':
        return send(204, '');
      case 'POST /api/add-sources':
        return json({ scene: 'Scene', created: ['Korvane Video'], skipped: [] });
    }
    send(404, '404 page not found\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.origin = `http://127.0.0.1:${server.address().port}`;
  state.close = () => new Promise((resolve) => server.close(resolve));
  state.of = (method, path) => state.requests.filter((r) => r.method === method && r.path === path);
  return state;
}
