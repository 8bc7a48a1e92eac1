// The overlay pages as OBS runs them: each page alone in headless Chromium, against the real
// program fed by the launch-monitor simulator, beside a static page with the same text. For
// each page: idle, then a shot every few seconds; the renderer's main-thread time, layouts and
// style recalculations per shot (from the page's own Performance metrics) and the CPU time of
// all of Chromium's processes. It only measures: nothing here fails on a figure.
//
// Run through scripts/bench-pages, which builds the programs first.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from '../../tests/web/browser/launch.mjs';

const USAGE = `usage: scripts/bench-pages [flags]
  --sessions N,N   session sizes to measure (default 300,2000)
  --pages LIST     pages, of static,stream,panel,metric,session,flight (default all; at
                   2,000 shots the yardsticks are left out unless named)
  --shots N        shots pushed per page (default 3)
  --every S        seconds between shots (default 2.5; the flight page waits for each landing)
  --idle S         seconds of idle measured per page (default 2)
  --program PATH   korvane-overlay (default build/korvane-overlay)
  --sim PATH       korvane-sim (default build/korvane-sim)
`;

function options(argv) {
  const o = {
    sessions: [300, 2000], pages: null, shots: 3, every: 2.5, idle: 2,
    program: 'build/korvane-overlay', sim: 'build/korvane-sim',
  };
  for (let i = 0; i < argv.length; i++) {
    const [flag, inline] = argv[i].replace(/^--?/, '--').split(/=(.*)/s);
    if (flag === '--help' || flag === '--h') {
      process.stdout.write(USAGE);
      process.exit(0);
    }
    const value = inline ?? argv[++i];
    if (value === undefined) fail(`flag needs a value: ${flag}`);
    const number = (min) => {
      const n = Number(value);
      if (!Number.isFinite(n) || n < min) fail(`invalid value for ${flag}: ${value}`);
      return n;
    };
    switch (flag) {
      case '--sessions':
        o.sessions = value.split(',').map((v) => {
          const n = Number(v);
          if (!Number.isInteger(n) || n < 0 || n > 2000) fail(`invalid session size: ${v}`);
          return n;
        });
        break;
      case '--pages':
        o.pages = value.split(',');
        for (const p of o.pages) if (!PAGES[p]) fail(`unknown page: ${p}`);
        break;
      case '--shots': o.shots = Math.round(number(1)); break;
      case '--every': o.every = number(0.5); break;
      case '--idle': o.idle = number(0.5); break;
      case '--program': o.program = value; break;
      case '--sim': o.sim = value; break;
      default: fail(`unknown flag ${flag}`);
    }
  }
  return o;
}

function fail(msg) {
  process.stderr.write(`bench-pages: ${msg}\n${USAGE}`);
  process.exit(2);
}

const PAGES = {
  static: { path: '/bench-static-page', size: { width: 800, height: 600 } },
  stream: { path: '/bench-stream-page', size: { width: 800, height: 600 } },
  panel: { path: '/panel', size: { width: 800, height: 600 } },
  metric: { path: '/metric/carry', size: { width: 800, height: 600 } },
  session: { path: '/session', size: { width: 800, height: 600 } },
  flight: { path: '/flight', size: { width: 960, height: 540 }, flies: true },
};

const sleep = (s) => new Promise((r) => setTimeout(r, s * 1000));

// ---- the programs ----------------------------------------------------------------------------

const children = [];
function start(file, args, env) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  for (const s of [child.stdout, child.stderr]) {
    s.setEncoding('utf8');
    s.on('data', (d) => { child.out += d; });
  }
  child.exited = new Promise((r) => child.once('exit', r));
  children.push(child);
  return child;
}

async function waitFor(fn, what, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      const got = await fn();
      if (got) return got;
    } catch { /* not yet */ }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(0.05);
  }
}

async function freePort() {
  const srv = createServer();
  await new Promise((resolve, reject) => srv.once('error', reject).listen(0, '127.0.0.1', resolve));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

async function startPrograms(o, home) {
  // Club data 0.4 s and the clip 1 s after the shot: every message about a shot comes inside its
  // window.
  const sim = start(o.sim, ['-clip-delay', '1', '-club-delay', '0.4']);
  const [, simPort] = await waitFor(() => sim.out.match(/listening on 127\.0\.0\.1:(\d+)/), 'the simulator');
  const port = await freePort();
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config') };
  const program = start(o.program, ['-config', join(home, 'config.json'), '-port', String(port),
    '-korvane', `127.0.0.1:${simPort}`], env);
  const origin = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(origin + '/api/config')).ok, 'korvane-overlay');
  const api = async (method, path) => {
    const res = await fetch(origin + path, { method, headers: { 'X-Overlay': '1' } });
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
    return res.status === 204 ? null : res.json();
  };
  const shot = async () => {
    const res = await fetch(`http://127.0.0.1:${simPort}/shot`, { method: 'POST' });
    if (!res.ok) throw new Error(`POST /shot: ${res.status}`);
    return res.json();
  };
  return { origin, api, shot, pids: [sim.pid, program.pid] };
}

// Starts a new session of n shots.
async function fill(p, n) {
  await p.api('POST', '/api/session/new');
  await waitFor(async () => (await p.api('GET', '/api/session')).count === 0, 'an empty session');
  for (let i = 0; i < n; i++) await p.shot();
  await waitFor(async () => (await p.api('GET', '/api/session')).count === n, `${n} shots in the session`);
  // Let the last shot's club data and clip come.
  await sleep(1.5);
}

// ---- what is measured ------------------------------------------------------------------------

// On-CPU nanoseconds of every thread of every Chromium process (every process this one started,
// except the program and the simulator), by pid.
function chromiumCPU(exclude) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const ours = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p)) {
      if (exclude.includes(p)) return false;
      if (p === process.pid) return pid !== process.pid;
    }
    return false;
  };
  const out = new Map();
  for (const pid of parents.keys()) {
    if (!ours(pid)) continue;
    let ns = 0;
    try {
      for (const t of readdirSync(`/proc/${pid}/task`)) {
        ns += Number(readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]);
      }
    } catch { /* gone */ }
    out.set(pid, ns);
  }
  return out;
}

async function sample(cdp, exclude) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return {
    at: process.hrtime.bigint(),
    cpu: chromiumCPU(exclude),
    task: m.TaskDuration * 1000,
    layouts: m.LayoutCount,
    styles: m.RecalcStyleCount,
  };
}

function delta(a, b) {
  let cpu = 0;
  for (const [pid, ns] of b.cpu) cpu += ns - (a.cpu.get(pid) ?? 0);
  return {
    seconds: Number(b.at - a.at) / 1e9,
    cpu: cpu / 1e6,
    task: b.task - a.task,
    layouts: b.layouts - a.layouts,
    styles: b.styles - a.styles,
  };
}

const sum = (ds) => ds.reduce((t, d) => ({
  seconds: t.seconds + d.seconds, cpu: t.cpu + d.cpu, task: t.task + d.task,
  layouts: t.layouts + d.layouts, styles: t.styles + d.styles,
}), { seconds: 0, cpu: 0, task: 0, layouts: 0, styles: 0 });

// The session page's text once it is drawn, without its script: the yardstick of a page that
// shows as much and does nothing. With `stream`, it also takes the session stream and parses each
// message: what the session and flight pages cannot do without.
async function staticPages(p) {
  const browser = await launch({ viewport: PAGES.session.size });
  try {
    const page = await browser.newPage();
    await page.goto(p.origin + '/session');
    await page.waitForFunction(() => document.querySelectorAll('#shots tbody tr').length > 0);
    await sleep(0.5);
    const html = await page.evaluate(() => {
      const doc = document.documentElement.cloneNode(true);
      for (const s of doc.querySelectorAll('script')) s.remove();
      return `<!doctype html>\n${doc.outerHTML}`;
    });
    const stream = `<script type="module">
new WebSocket('ws://' + location.host + '/ws/session').onmessage = (e) => { JSON.parse(e.data); };
</script>`;
    return { static: html, stream: html.replace('</body>', `${stream}</body>`) };
  } finally {
    await browser.close();
  }
}

// One page alone in its own browser: idle, then `o.shots` shots.
async function measure(o, p, name, yardsticks) {
  const def = PAGES[name];
  const browser = await launch({ viewport: def.size });
  try {
    const page = await browser.newPage();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
    await page.goto(p.origin + def.path);
    // On the program's own origin (a page from elsewhere may not open its stream); the address
    // answers 404, and the yardstick takes its place.
    if (yardsticks[name]) await page.setContent(yardsticks[name]);
    // The first message, its fonts and its fitting, and the browser's own start-up work.
    await sleep(2);

    const shots = [];
    const flying = [];
    const landed = [];
    for (let i = 0; i < o.shots; i++) {
      const s0 = await sample(cdp, p.pids);
      const s = await p.shot();
      if (def.flies) {
        // The ball flies for its hang time (at least a second; nothing for a misread) and lands
        // in the frames after it; then the page should rest.
        const hang = s.isSuccess ? Math.max(1, s.flightTime || 0) : 0;
        await sleep(hang + 0.5);
        const s1 = await sample(cdp, p.pids);
        await sleep(Math.max(1.5, o.every - hang));
        const s2 = await sample(cdp, p.pids);
        if (hang > 0) flying.push(delta(s0, s1));
        landed.push(delta(s1, s2));
        shots.push(delta(s0, s2));
      } else {
        await sleep(o.every);
        shots.push(delta(s0, await sample(cdp, p.pids)));
      }
    }
    // Idle once the last shot's messages are long done.
    await sleep(1);
    const idle0 = await sample(cdp, p.pids);
    await sleep(o.idle);
    const idle = delta(idle0, await sample(cdp, p.pids));
    const elements = await page.evaluate(() => document.getElementsByTagName('*').length);
    return { idle, shots, flying, landed, elements };
  } finally {
    await browser.close();
  }
}

// ---- the report ------------------------------------------------------------------------------

const f1 = (v) => (v >= 100 ? v.toFixed(0) : v.toFixed(1));
const pad = (s, n) => String(s).padStart(n);

function header() {
  console.log(`${'page'.padEnd(10)}${pad('idle: CPU', 11)}${pad('task', 7)}${pad('layouts', 9)}` +
    ` |${pad('shots: CPU', 11)}${pad('task/shot', 11)}${pad('max', 7)}${pad('layouts', 9)}${pad('styles', 8)}${pad('elements', 10)}`);
  console.log(`${''.padEnd(10)}${pad('ms/s', 11)}${pad('ms/s', 7)}${pad('/s', 9)}` +
    ` |${pad('ms/s', 11)}${pad('ms', 11)}${pad('ms', 7)}${pad('/shot', 9)}${pad('/shot', 8)}`);
}

function report(name, r) {
  const idle = r.idle;
  const all = sum(r.shots);
  const tasks = r.shots.map((d) => d.task).sort((a, b) => a - b);
  const median = tasks[Math.floor(tasks.length / 2)];
  const n = r.shots.length;
  console.log(`${name.padEnd(10)}${pad(f1(idle.cpu / idle.seconds), 11)}${pad(f1(idle.task / idle.seconds), 7)}` +
    `${pad(f1(idle.layouts / idle.seconds), 9)} |${pad(f1(all.cpu / all.seconds), 11)}${pad(f1(median), 11)}` +
    `${pad(f1(tasks.at(-1)), 7)}${pad(f1(all.layouts / n), 9)}${pad(f1(all.styles / n), 8)}${pad(r.elements, 10)}`);
  if (r.flying.length) {
    const fly = sum(r.flying);
    const rest = sum(r.landed);
    console.log(`${''.padEnd(10)}while the ball flies (${f1(fly.seconds / r.flying.length)} s a shot): ` +
      `task ${f1(fly.task / fly.seconds)} ms/s, ${f1(fly.layouts / fly.seconds)} layouts/s, ` +
      `${f1(fly.styles / fly.seconds)} style recalcs/s, CPU ${f1(fly.cpu / fly.seconds)} ms/s`);
    console.log(`${''.padEnd(10)}once it has landed: task ${f1(rest.task / rest.seconds)} ms/s, ` +
      `${f1(rest.layouts / rest.seconds)} layouts/s, CPU ${f1(rest.cpu / rest.seconds)} ms/s`);
  }
}

// ---- main ------------------------------------------------------------------------------------

const o = options(process.argv.slice(2));
const home = await mkdtemp(join(tmpdir(), 'ko-bench-pages-'));
let code = 0;
try {
  const p = await startPrograms(o, home);
  console.log(`each page alone in headless Chromium (800×600, flight 960×540); idle ${o.idle} s, then ` +
    `${o.shots} shots a page, one every ${o.every} s (flight: after each landing); task = the ` +
    `renderer's main-thread time; CPU = all Chromium processes`);
  for (const size of o.sessions) {
    const names = o.pages ?? Object.keys(PAGES).filter((n) => !['static', 'stream'].includes(n) || size <= 300);
    await fill(p, size);
    const yardsticks = names.includes('static') || names.includes('stream') ? await staticPages(p) : {};
    console.log(`\nsession of ${size} shots`);
    header();
    for (const name of names) report(name, await measure(o, p, name, yardsticks));
  }
} catch (err) {
  console.error(`bench-pages: ${err.stack || err}`);
  for (const c of children) if (c.out) console.error(c.out.slice(-2000));
  code = 1;
} finally {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
  await Promise.all(children.map((c) => c.exitCode === null ? c.exited : null));
  await rm(home, { recursive: true, force: true });
}
process.exit(code);
