// The fake outside services (Mercado Pago, dashboard, relay) run by the fake_services program,
// and with `kiosk` a kiosk service in the same process pointed at them.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { LineReader } from './line_reader.mjs';

const STOP_WAIT_MS = 20000;

// Starts fake_services. `kiosk`: also run a kiosk service (port chosen by the system, no
// browser, no sync loop); `settings`: kiosk settings by their JSON keys, applied at start;
// `dataDir`: the kiosk's data folder (default: a temporary one, removed at the end); `port`:
// the kiosk's port (default: one the system chooses), to start a kiosk again where a page is.
// Resolves with the addresses ("mp", "dashboard", "relay"; with a kiosk "api", "key",
// "jobsDir", "dataDir"), `command` and the convenience methods below.
export async function startServices({ kiosk = false, settings = null, dataDir = null, port = 0 } = {}) {
  const program = process.env.TAMSEL_FAKE_SERVICES;
  if (!program) {
    throw new Error('TAMSEL_FAKE_SERVICES is not set: run these tests through ctest, or point it at the built fake_services');
  }
  if (!existsSync(program)) throw new Error(`fake_services not found at ${program}: build the fake_services target`);

  const args = [];
  if (kiosk) args.push('--kiosk');
  if (dataDir) args.push('--data', dataDir);
  if (settings) args.push('--settings', JSON.stringify(settings));
  if (port) args.push('--port', String(port));
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = new LineReader(child, 'fake_services');
  const info = JSON.parse(await lines.next());

  // Sends one command object; resolves with the answer as it came ({"ok": false} included).
  async function tryCommand(obj) {
    child.stdin.write(JSON.stringify(obj) + '\n');
    return JSON.parse(await lines.next());
  }

  // Sends one command object; resolves with the answer, or fails with the program's error.
  async function command(obj) {
    const answer = await tryCommand(obj);
    if (!answer.ok) throw new Error(`fake_services refused ${JSON.stringify(obj)}: ${answer.error}`);
    return answer;
  }

  // Calls the kiosk's local API with its key: GET without `body`, else POST of it as JSON.
  async function call(path, body) {
    const init = { headers: { 'X-Kiosk-Key': info.key, 'Content-Type': 'application/json' } };
    if (body !== undefined) Object.assign(init, { method: 'POST', body: JSON.stringify(body) });
    const res = await fetch(`${info.api}${path}`, init);
    const text = await res.text();
    let json = {};
    try { json = JSON.parse(text); } catch { /* not JSON: an empty object, as the screen reads it */ }
    return { status: res.status, json };
  }

  return {
    ...info,
    command,
    tryCommand,
    call,

    // Kiosk (with `kiosk` only).
    settings: async (values) => (await command({ cmd: 'settings', settings: values })).settings,
    setToken: (token) => command({ cmd: 'token', token }),
    state: async () => (await command({ cmd: 'state' })).state,
    jobs: async () => (await command({ cmd: 'state' })).state.queue ?? [],
    payments: async () => (await command({ cmd: 'payments' })).payments,
    items: async () => (await command({ cmd: 'items' })).items,
    setPointTerminal: (id) => command({ cmd: 'setPointTerminal', id }),
    advanceClock: (ms) => command({ cmd: 'advanceClock', ms }),

    // Mercado Pago; an omitted id means the latest payment or order.
    mpRequests: async () => (await command({ cmd: 'mp.requests' })).requests,
    mpPayments: async () => (await command({ cmd: 'mp.payments' })).payments,
    mpOrders: async () => (await command({ cmd: 'mp.orders' })).orders,
    approvePayment: (id) => command(withId({ cmd: 'mp.approvePayment' }, id)),
    rejectPayment: (id) => command(withId({ cmd: 'mp.rejectPayment' }, id)),
    approveOrder: (id) => command(withId({ cmd: 'mp.approveOrder' }, id)),
    rejectOrder: (id) => command(withId({ cmd: 'mp.rejectOrder' }, id)),
    payOrderOnCancel: (id) => command(withId({ cmd: 'mp.payOrderOnCancel' }, id)),
    setTerminals: (terminals) => command({ cmd: 'mp.setTerminals', terminals }),
    failNext: (fault, times = 1) => command({ cmd: 'mp.failNext', fault, times }),

    // Dashboard.
    setVoucher: (code, cents) => command({ cmd: 'dashboard.setVoucher', code, cents }),
    // The next voucher answer: the dashboard acts on the request, then answers `delayMs` late.
    answerVoucherLate: (delayMs) =>
      command({ cmd: 'dashboard.answerVoucher', afterRules: true, keepRulesAnswer: true, delayMs }),
    voucherBalance: async (code) => (await command({ cmd: 'dashboard.voucherBalance', code })).cents,
    dashboardRequests: async (path) => (await command({ cmd: 'dashboard.requests', path })).requests,
    syncBodies: async () =>
      (await command({ cmd: 'dashboard.requests', path: '/api/kiosk/sync' })).requests.map((r) => r.body),
    failSync: (status = 500) => command({ cmd: 'dashboard.failSync', status }),
    // Resolves once the dashboard has answered `n` sync requests; fails after `ms`.
    waitSynced: (n = 1, ms = 15000) =>
      command({ cmd: 'dashboard.waitAnswered', path: '/api/kiosk/sync', n, ms }),

    // Relay: `file` is {name, path} or {name, contentBase64}, with an optional contentType.
    addRelayFile: (file) => command({ cmd: 'relay.addFile', ...file }),
    relayRequests: async () => (await command({ cmd: 'relay.requests' })).requests,

    // Stops everything and removes the temporary data folder; resolves once the program ended.
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end(JSON.stringify({ cmd: 'quit' }) + '\n');
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_WAIT_MS);
      await exited;
      clearTimeout(timer);
    },
  };
}

function withId(cmd, id) {
  return id === undefined || id === null ? cmd : { ...cmd, id };
}
