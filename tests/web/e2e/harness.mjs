// Runs the real programs for the end-to-end page tests: korvane-overlay in a throw-away
// home folder, the launch-monitor simulator and the fake obs-websocket server, plus
// headless Chromium. The binaries come from CMake through KO_OVERLAY, KO_SIM and
// KO_FAKE_OBS.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = fileURLToPath(new URL('../../../', import.meta.url));
export const BIN = {
  overlay: process.env.KO_OVERLAY,
  sim: process.env.KO_SIM,
  obs: process.env.KO_FAKE_OBS,
};
const CHROMIUM = process.env.KO_CHROMIUM || '/usr/bin/chromium';

// Why the tests cannot run here, or '' when they can.
export function missing() {
  if (!existsSync(CHROMIUM)) return `no Chromium at ${CHROMIUM}`;
  if (!existsSync(join(ROOT, 'node_modules/playwright-core/package.json'))) {
    return 'node_modules/playwright-core is missing (scripts/deps runs npm ci)';
  }
  for (const [name, path] of Object.entries(BIN)) {
    if (!path || !existsSync(path)) return `the ${name} binary is not given (KO_${name.toUpperCase()})`;
  }
  return '';
}

// Imported late: playwright-core may be missing, and then the tests are skipped.
export async function launchBrowser(options) {
  const { launch } = await import('../browser/launch.mjs');
  return launch(options);
}

// Waits until fn() gives something truthy (awaiting it) and returns that.
export async function until(fn, { timeout = 15000, interval = 50, what = 'the condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const got = await fn();
      if (got) return got;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

export async function freePort() {
  const srv = createServer();
  await new Promise((resolve, reject) => srv.once('error', reject).listen(0, '127.0.0.1', resolve));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// A child process whose output is kept, line by line, for waiting on and for error messages.
class Proc {
  constructor(name, file, args, env) {
    this.name = name;
    this.out = '';
    this.child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => resolve({ code, signal }));
      this.child.once('error', (err) => resolve({ code: -1, signal: null, err }));
    });
    this.exited.then((r) => { this.exit = r; });
    for (const s of [this.child.stdout, this.child.stderr]) {
      s.setEncoding('utf8');
      s.on('data', (d) => { this.out += d; });
    }
  }

  // Waits for a line matching re on stdout or stderr; gives the match.
  async line(re, timeout = 15000) {
    return until(() => {
      if (this.exit) throw new Error(`${this.name} exited (${JSON.stringify(this.exit)}):\n${this.out}`);
      return this.out.match(re);
    }, { timeout, what: `${this.name} to print ${re}` }).catch((err) => {
      throw new Error(`${err.message}\n${this.name} output:\n${this.out}`);
    });
  }

  async stop() {
    if (this.exit) return this.exit;
    this.child.kill('SIGTERM');
    const killer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    const r = await this.exited;
    clearTimeout(killer);
    return r;
  }
}

const running = new Set();
function start(name, file, args, env = process.env) {
  const p = new Proc(name, file, args, env);
  running.add(p);
  p.exited.then(() => running.delete(p));
  return p;
}

// Every process and folder that a test file made; for its after() hook.
const folders = [];
export async function cleanup() {
  await Promise.all([...running].map((p) => p.stop()));
  await Promise.all(folders.splice(0).map((f) => rm(f, { recursive: true, force: true })));
}

// The launch-monitor simulator. Clips are ready shortly after each shot.
export async function startSim({ clipDelay = 0.3 } = {}) {
  const p = start('korvane-sim', BIN.sim, ['-clip-delay', String(clipDelay), '-club-delay', '0']);
  const [, port] = await p.line(/listening on 127\.0\.0\.1:(\d+)/);
  const addr = `127.0.0.1:${port}`;
  return {
    proc: p,
    addr,
    // Pushes a shot; gives it as the simulator sent it (the launch monitor's JSON keys). With
    // `given` (those keys too) exactly that shot goes out, with an id of its own; without it
    // one the simulator makes up.
    async shot(given) {
      const res = await fetch(`http://${addr}/shot`, {
        method: 'POST',
        body: given === undefined ? undefined : JSON.stringify(given),
      });
      if (!res.ok) throw new Error(`POST /shot: ${res.status} ${await res.text()}`);
      return res.json();
    },
    // Pushes shots until fits(shot) holds for one (the simulator now and then misreads).
    async shotWhere(fits) {
      for (let i = 0; i < 400; i++) {
        const s = await this.shot();
        if (fits(s)) return s;
      }
      throw new Error('the simulator never gave the wanted shot');
    },
  };
}

// The fake obs-websocket server, and OBS's websocket settings file pointing at it.
export async function startObs(home, { password = 'hunter2', scene = 'Stream', inputs = [] } = {}) {
  const args = ['-port', '0', '-password', password, '-scene', scene];
  for (const name of inputs) args.push('-input', name);
  const p = start('fake-obs', BIN.obs, args);
  const [, port] = await p.line(/^(\d+)\n/);
  const dir = join(home, '.config/obs-studio/plugin_config/obs-websocket');
  await mkdir(dir, { recursive: true });
  await writeFile(join(dir, 'config.json'), JSON.stringify({
    alerts_enabled: false, auth_required: true, first_load: false, server_enabled: true,
    server_password: password, server_port: Number(port),
  }));
  return { proc: p, port: Number(port), requests: () => [...p.out.matchAll(/^request (\S+) (.*)$/gm)].map((m) => ({ type: m[1], data: m[2] })) };
}

export async function tempHome() {
  const home = await mkdtemp(join(tmpdir(), 'ko-e2e-'));
  folders.push(home);
  return home;
}

// korvane-overlay on a free port (or the one given), with its settings file and OBS's
// settings inside home. restart() stops it and starts it again on the same port.
export async function startOverlay({ home, korvane, port, verbose = false }) {
  port ??= await freePort();
  const configPath = join(home, 'config.json');
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config') };
  delete env.APPDATA;
  const origin = `http://127.0.0.1:${port}`;
  const o = {
    origin,
    port,
    configPath,
    proc: null,
    earlier: '',  // what the runs before a restart printed
    async start() {
      o.proc = start('korvane-overlay', BIN.overlay,
        ['-config', configPath, '-port', String(port), '-korvane', korvane, ...(verbose ? ['-v'] : [])], env);
      await until(async () => {
        if (o.proc.exit) throw new Error(`korvane-overlay exited (${JSON.stringify(o.proc.exit)}):\n${o.proc.out}`);
        return (await fetch(origin + '/api/config')).ok;
      }, { timeout: 20000, what: 'korvane-overlay to answer' }).catch((err) => {
        throw new Error(`${err.message}\n${o.proc.out}`);
      });
    },
    async stop() {
      const r = await o.proc.stop();
      if (r.code !== 0) throw new Error(`korvane-overlay stopped with ${JSON.stringify(r)}:\n${o.proc.out}`);
    },
    async restart() {
      await o.stop();
      o.earlier += o.proc.out;
      await o.start();
    },
    async api(method, path, body) {
      const res = await fetch(origin + path, {
        method,
        headers: { 'X-Overlay': '1', 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    config: async () => (await o.api('GET', '/api/config')).config,
    // Reads the settings, lets edit() change them, and saves them.
    async edit(fn) {
      const cfg = await o.config();
      fn(cfg);
      return o.api('PUT', '/api/config', cfg);
    },
    file: async () => JSON.parse(await readFile(configPath, 'utf8')),
  };
  await o.start();
  return o;
}

// Runs what(); when it fails, the error also tells what the program printed and what the pages
// received, for a failure that only shows on a busy machine.
export async function explained(ov, pages, what) {
  try {
    return await what();
  } catch (err) {
    const seen = await Promise.all(pages.map((p) => p.evaluate(() => JSON.stringify(
      (window.__views ?? []).map((v) => ({ count: v.count, current: v.current?.id })))).catch((e) => e.message)));
    err.message += `\npages received: ${seen.join('\n')}\nkorvane-overlay output:\n${ov.earlier}${ov.proc.out}`;
    throw err;
  }
}

// Opens a page of the program, in a browser context of its own (a browser) or in a given one;
// page.errors collects script errors.
export async function openPage(browser, url, { size, init } = {}) {
  const page = await browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.setDefaultTimeout(15000);
  if (size) await page.setViewportSize(size);
  if (init) await page.addInitScript(init);
  await page.goto(url);
  return page;
}

// Page instrumentation: keeps every View that the page's own stream receives in
// window.__views, without changing what the page does with it.
export const RECORD_VIEWS = `
  window.__views = [];
  window.WebSocket = class extends window.WebSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => {
        try { window.__views.push(JSON.parse(e.data)); } catch {}
      });
    }
  };
`;

// A sided metric as the pages show it: the size of the value and "L" or "R".
export function sided(x, decimals) {
  return { value: Math.abs(x).toFixed(decimals), side: x < -0.05 ? 'L' : x > 0.05 ? 'R' : '' };
}
