// The staff settings screen from the test's side: a kiosk with a user folder of its own and a
// private CUPS server, the PIN keypad, and what the gate and the panel show.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startServices } from './services.mjs';

// Starts the fake services with a kiosk whose HOME (sealing key, autostart entry, default
// printer) is a fresh folder and whose printers are those of `cups`. Resolves with the
// services of startServices plus `home`; `stop` also removes the folder.
export async function startAdminKiosk(cups, settings = null) {
  const home = await mkdtemp(join(tmpdir(), 'tamsel-admin-home-'));
  const saved = { ...process.env };
  Object.assign(process.env, cups.env, { HOME: home, CUPS_SERVERROOT: home });
  for (const name of ['LPDEST', 'PRINTER', 'XDG_CONFIG_HOME']) delete process.env[name];
  let services;
  try {
    services = await startServices({ kiosk: true, settings });
  } finally {
    // The child took its environment at spawn; the test process gets its own back.
    for (const name of Object.keys(process.env)) if (!(name in saved)) delete process.env[name];
    Object.assign(process.env, saved);
  }
  const stopServices = services.stop;
  return {
    ...services,
    home,
    async stop() {
      await stopServices();
      await rm(home, { recursive: true, force: true });
    },
  };
}

// Stores `pin` through the service while none is set (this also opens the admin window).
export async function setPinDirectly(services, pin) {
  const answer = await services.call('/api/admin/pin', { pin, confirm: pin });
  if (answer.json.ok !== true) throw new Error(`the PIN was not stored: ${JSON.stringify(answer)}`);
}

// Returns the keypad key labelled `label` ("0" to "9", "OK", or "Apagar" for ⌫).
export function key(page, label) {
  return page.locator('#pin-keys').getByRole('button', { name: label, exact: true });
}

// Taps the digits of `digits` on the keypad.
export async function typeDigits(page, digits) {
  for (const d of digits) await key(page, d).click();
}

// Taps `digits` and then "OK".
export async function submitDigits(page, digits) {
  await typeDigits(page, digits);
  await key(page, 'OK').click();
}

// Returns what the gate shows: title, help, error (null when hidden), dots, and whether the
// gate and the panel are visible.
export function gateView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      gate: !$('pin-gate').hidden,
      panel: !$('admin-panel').hidden,
      title: $('pin-title').textContent,
      help: $('pin-help').textContent,
      error: $('pin-error').hidden ? null : $('pin-error').textContent,
      dots: $('pin-dots').querySelectorAll('.pin-dot').length,
    };
  });
}

// Returns the panel's message line: its text and colour ("ok" or "red"), or null when hidden.
export function panelMessage(page) {
  return page.evaluate(() => {
    const line = document.getElementById('adm-msg');
    if (line.hidden) return null;
    return { text: line.textContent, kind: line.classList.contains('red') ? 'red' : 'ok' };
  });
}

// Taps "⚙ Configurações" on the welcome screen and waits for the staff screen.
export async function openGate(page) {
  await page.getByRole('button', { name: '⚙ Configurações' }).click();
  await page.locator('#s-admin').waitFor({ state: 'visible' });
}

// Opens the staff screen from the welcome screen and unlocks it with `pin`.
export async function unlockPanel(page, pin) {
  await openGate(page);
  await submitDigits(page, pin);
  await page.locator('#admin-panel').waitFor({ state: 'visible' });
}

// Replaces window.print: each call keeps a copy of the print area's markup and its text.
export function recordTestPagePrints() {
  window.__testPrints = [];
  window.print = () => {
    const root = document.getElementById('print-root');
    window.__testPrints.push({ html: root.innerHTML, text: root.innerText });
  };
}

// Returns the requests of `page` whose path starts with "/api/admin/", in the order sent:
// path and JSON body.
export function recordAdminCalls(page) {
  const calls = [];
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    if (!path.startsWith('/api/admin/')) return;
    let body = null;
    try { body = request.postDataJSON(); } catch { /* GET or not JSON */ }
    calls.push({ path, body });
  });
  return calls;
}
