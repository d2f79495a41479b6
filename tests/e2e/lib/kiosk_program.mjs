// The real kiosk program on its real port, with its own browser launcher, and the test's way
// into the kiosk window: the remote-debugging port that the `chromium` wrapper opens.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const KIOSK_URL = 'http://127.0.0.1:47800/';
// The folder holding the `chromium` wrapper, put first on the kiosk's PATH.
export const WRAPPER_DIR = dirname(dirname(fileURLToPath(import.meta.url)));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const OTHER_BROWSERS = ['microsoft-edge', 'google-chrome'];

// Copies the `chromium` wrapper into `binDir` and returns a PATH on which the kiosk's browser
// launcher, which takes the first browser on PATH, finds only the wrapper; fails when a system
// folder holds another browser the launcher would start instead.
export function wrapperOnlyPath(binDir) {
  copyFileSync(join(WRAPPER_DIR, 'chromium'), join(binDir, 'chromium'));
  chmodSync(join(binDir, 'chromium'), 0o755);
  const path = `${binDir}:/usr/local/bin:/usr/bin:/bin`;
  for (const folder of path.split(':').slice(1)) {
    for (const name of OTHER_BROWSERS) {
      assert.ok(!existsSync(join(folder, name)), `${folder}/${name} would be started instead of Chromium`);
    }
  }
  return path;
}

// Returns `env` with this process's sanitizer options added, so a sanitizer build of the
// program runs as its tests do.
export function withSanitizerOptions(env) {
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name]) env[name] = process.env[name];
  }
  return env;
}

// Resolves with a TCP port on 127.0.0.1 that nothing listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Waits until `probe()` gives a value other than undefined; fails with `what` after `ms`.
export async function waitFor(probe, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Returns the processes of session `sid` as {pid, ppid, command}; the kiosk program leads its own
// session, so these are the program and every process it started (browser included).
export function sessionProcesses(sid) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      // state ppid pgrp session ...; a zombie has ended and only waits to be reaped
      if (Number(fields[3]) !== sid || fields[0] === 'Z') continue;
      const command = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      found.push({ pid: Number(name), ppid: Number(fields[1]), command });
    } catch {
      // the process ended while being read
    }
  }
  return found;
}

// Returns the kiosk's log in the data folder that `env` gives it, or "".
function kioskLog(env) {
  const path = join(env.LOCALAPPDATA ?? '', 'Tamsel', 'tamsel.log');
  return existsSync(path) ? readFileSync(path, 'utf8') : '';
}

// Starts the kiosk program `exe` in a session of its own with environment `env`, and waits
// until it serves its page. Resolves with the kiosk key and the commands below. The port may
// still be held for a moment by what an earlier test left (a connection in TIME_WAIT): a start
// that ends because the port was taken is tried again for up to a minute.
export async function startKioskProgram(exe, env) {
  if (!existsSync(exe)) throw new Error(`the kiosk program is missing at ${exe}: build the tamsel target`);
  const end = Date.now() + 60000;
  for (;;) {
    const started = await launchKioskProgram(exe, env);
    if (started.page !== undefined) return started;
    const log = kioskLog(env);
    const portTaken = started.code === 0 && /já está aberto: listen tcp [^\n]*\n?$/.test(log);
    if (!portTaken || Date.now() > end) {
      throw new Error(`the kiosk program ended at start (status ${started.code}): ${started.output}\nlog:\n${log}`);
    }
    await sleep(1000);
  }
}

// Starts the program once; resolves with its page and commands, or with `page` undefined and
// its exit status when it ended before serving.
async function launchKioskProgram(exe, env) {
  const child = spawn(exe, [], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const sid = child.pid;

  const page = await waitFor(async () => {
    if (child.exitCode !== null || child.signalCode !== null) return null;
    const res = await fetch(KIOSK_URL).catch(() => null);
    return res && res.status === 200 ? res.text() : undefined;
  }, 'the kiosk program to serve http://127.0.0.1:47800/', 20000);
  if (page === null) {
    await exited;
    return { page: undefined, code: child.exitCode, output };
  }
  const key = /<meta name="tamsel-key" content="([^"]+)"/.exec(page)?.[1];
  if (!key) throw new Error('the kiosk page carries no key');

  // Calls the local API with the key: GET without `body`, else POST of it as JSON.
  async function call(path, body) {
    const init = { headers: { 'X-Kiosk-Key': key, 'Content-Type': 'application/json' } };
    if (body !== undefined) Object.assign(init, { method: 'POST', body: JSON.stringify(body) });
    const res = await fetch(new URL(path, KIOSK_URL), init);
    return { status: res.status, json: await res.json().catch(() => ({})) };
  }

  return {
    page,
    pid: child.pid,
    key,
    call,
    output: () => output,
    exited,
    // The program and every process it started that is still alive.
    processes: () => sessionProcesses(sid),
    // The kiosk browser's main process ids: the launcher's own children (the wrapper hands
    // over to Chromium in place) that run with --kiosk-printing. Chromium's helpers, which show
    // the same arguments for a moment after they are forked, are never the program's children.
    browsers: () => sessionProcesses(sid)
      .filter((p) => p.ppid === child.pid && p.command.includes('--kiosk-printing'))
      .map((p) => p.pid),
    // Ends whatever of the program's session is left, for the clean-up after a failure.
    async kill() {
      for (const p of sessionProcesses(sid)) {
        try { process.kill(p.pid, 'SIGKILL'); } catch { /* already gone */ }
      }
      await waitFor(() => (sessionProcesses(sid).length === 0 ? true : undefined), 'the kiosk session to end', 10000)
        .catch(() => {});
    },
  };
}

// Attaches to the kiosk browser's remote-debugging port and returns it with the page that
// shows the kiosk screen.
export async function attachKioskWindow(chromium, cdpPort) {
  const browser = await waitFor(
    () => chromium.connectOverCDP(`http://127.0.0.1:${cdpPort}`).catch(() => undefined),
    `the kiosk browser's debugging port ${cdpPort}`, 30000);
  const page = await waitFor(() => {
    const pages = browser.contexts().flatMap((c) => c.pages());
    return pages.find((p) => p.url().startsWith(KIOSK_URL));
  }, 'the kiosk window to show http://127.0.0.1:47800/', 30000);
  return { browser, page };
}
