// The staff settings panel: cards filled from the admin info, and the calls of its controls.
import { api } from './api.js';
import { printTestPage } from './admin_test_page.js';
import { $, showText } from './shell.js';
import { reset } from './visit.js';
import { refreshState } from './welcome.js';

const NO_SERVICE = 'Não foi possível falar com o serviço do quiosque. Tente de novo.';
const MAX_PRICE_CENTS = 5000;
const HELP_PAGE = '/mercado-pago.html';

// Returns the price text in cents: "R$" (any case) and white space are dropped, then 1 to 6
// digits with an optional "," or "." and 1 or 2 decimals. Returns null for anything else.
export function parseMoney(text) {
  const bare = String(text).replace(/r\$/gi, '').replace(/\s/g, '');
  const match = /^(\d{1,6})(?:[.,](\d{1,2}))?$/.exec(bare);
  if (!match) return null;
  return Number(match[1]) * 100 + Number((match[2] || '').padEnd(2, '0'));
}

// Shows `text` in the panel's message line, red when `isError`; hides the line when empty.
export function adminMsg(text, isError) {
  const line = $('adm-msg');
  line.textContent = text || '';
  line.className = isError ? 'notice red' : 'notice ok';
  line.hidden = !text;
  if (text) $('admin-panel').scrollTo({ top: 0 });
}

// Calls a staff route; resolves to its answer, or null when it failed. A 401 has already sent
// the screen to the gate; any other failure is shown in the message line.
async function call(path, body) {
  try {
    return await api(path, body);
  } catch (err) {
    if (err instanceof TypeError) adminMsg(NO_SERVICE, true);
    return null;
  }
}

// Reads the admin info and shows the panel with `message` (hidden when empty). Resolves to
// false only when the service did not answer; a closed admin window leaves the gate up.
export async function openPanel(message) {
  let info;
  try {
    info = await api('/api/admin/info');
  } catch (err) {
    return !(err instanceof TypeError);
  }
  $('pin-gate').hidden = true;
  $('admin-panel').hidden = false;
  fillPanel(info);
  adminMsg(message || '', false);
  return true;
}

// Fills every control of the panel from admin info `info`; unsaved edits are replaced.
export function fillPanel(info) {
  const settings = info.settings || {};
  $('adm-price').value = ((settings.pricePerPageCents || 0) / 100).toFixed(2).replace('.', ',');
  const gray = settings.grayPricePerPageCents;
  $('adm-gray-price').value = typeof gray === 'number' ? (gray / 100).toFixed(2).replace('.', ',') : '';
  $('adm-email').value = settings.payerEmail || '';
  $('adm-pay-timeout').value = String(settings.paymentTimeoutSeconds ?? '');
  $('adm-name').value = settings.kioskName || '';
  $('adm-max-copies').value = String(settings.maxCopies ?? '');
  $('adm-max-items').value = String(settings.maxItems ?? '');
  $('adm-idle').value = String(settings.idleTimeoutSeconds ?? '');
  $('adm-wifi-name').value = settings.wifiName || '';
  $('adm-wifi-password').value = settings.wifiPassword || '';
  $('adm-token-status').textContent = info.tokenSuffix
    ? `Access Token: salvo (termina em ${info.tokenSuffix})`
    : 'Access Token: não configurado';
  $('adm-token').value = '';
  fillPrinters(info);
  fillSync(info);
  $('adm-autostart').checked = info.autostart === true;
  $('adm-point-status').textContent = info.pointTerminal
    ? `Maquininha em uso: ${info.pointTerminal}`
    : 'Nenhuma maquininha ligada. O cliente paga só com Pix ou voucher.';
  $('adm-point-off').hidden = !info.pointTerminal;
  $('adm-version').textContent = `Dorvela para ${info.platform} ${info.version} · dados em ${info.dataDir}`;
  $('adm-store-code').textContent = info.storeCode || '';
  $('adm-pairing-code').textContent = info.pairingCode || '';
  fillDashboardLinks(info.dashboard || '');
}

function fillPrinters(info) {
  const printers = Array.isArray(info.printers) ? info.printers : [];
  const choice = $('adm-printer');
  choice.replaceChildren(...printers.map((p) => {
    const option = document.createElement('option');
    option.value = p.Name;
    option.textContent = p.WorkOffline === true ? `${p.Name} (desligada)` : p.Name;
    return option;
  }));
  choice.selectedIndex = printers.findIndex((p) => p.Default === true);
  let note;
  if (info.printerError) note = info.printerError;
  else if (printers.length > 0) {
    note = `O Dorvela imprime direto, sem janela, na impressora escolhida (ela vira a padrão do ${info.platform}).`;
  } else {
    note = `Nenhuma impressora instalada no ${info.platform}. Instale a impressora e reabra esta tela.`;
  }
  $('adm-printer-note').textContent = note;
  $('adm-printer-state').textContent = info.printerState ? `Estado da impressora: ${info.printerState}` : '';
  showText($('adm-print-failure'), info.printFailure ? `Última impressão com falha: ${info.printFailure}` : '');
}

function fillSync(info) {
  let text = info.lastSync ? `Última sincronização: ${info.lastSync}.` : 'Ainda não sincronizou.';
  if (info.pending > 0) text += ` ${info.pending} impressão(ões) aguardando envio.`;
  if (info.syncError) text += ` Erro: ${info.syncError}`;
  if (info.updateStatus) text += ` ${info.updateStatus}`;
  $('adm-sync-status').textContent = text;
}

// Points the dashboard links at `address`; only web addresses become links.
function fillDashboardLinks(address) {
  const base = webAddress(address);
  for (const link of document.querySelectorAll('.adm-dashboard-link')) {
    link.textContent = address;
    if (base) link.href = base;
    else link.removeAttribute('href');
  }
  const help = $('adm-token-help');
  if (base) help.href = new URL(HELP_PAGE, base).href;
  else help.removeAttribute('href');
}

function webAddress(text) {
  try {
    const url = new URL(text);
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : '';
  } catch {
    return '';
  }
}

// Shows the answer's error in red and resolves to true when there is one.
function refused(answer) {
  if (!answer.error) return false;
  adminMsg(String(answer.error), true);
  return true;
}

// Opens the panel again; says so when the service does not answer.
async function reopen(message) {
  if (!(await openPanel(message))) adminMsg(NO_SERVICE, true);
}

async function saveSettings() {
  const cents = parseMoney($('adm-price').value);
  if (cents === null || cents > MAX_PRICE_CENTS) {
    adminMsg('Preço por página inválido (de 0,00 a 50,00).', true);
    return;
  }
  // Empty: one price for every page.
  const grayTyped = $('adm-gray-price').value.trim();
  const grayCents = grayTyped === '' ? null : parseMoney(grayTyped);
  if (grayTyped !== '' && (grayCents === null || grayCents > MAX_PRICE_CENTS)) {
    adminMsg('Preço por página P&B inválido (de 0,00 a 50,00, ou vazio).', true);
    return;
  }
  const answer = await call('/api/admin/settings', {
    kioskName: $('adm-name').value,
    pricePerPageCents: cents,
    grayPricePerPageCents: grayCents ?? undefined, // left out when empty: one price
    payerEmail: $('adm-email').value,
    paymentTimeoutSeconds: numberOf('adm-pay-timeout'),
    maxCopies: numberOf('adm-max-copies'),
    maxItems: numberOf('adm-max-items'),
    idleTimeoutSeconds: numberOf('adm-idle'),
    wifiName: $('adm-wifi-name').value,
    wifiPassword: $('adm-wifi-password').value,
  });
  if (!answer || refused(answer)) return;
  await refreshState();
  await reopen('Configurações salvas.');
}

// Returns the whole number in control `id`; 0 when it is empty or no number.
function numberOf(id) {
  const value = Math.round(Number($(id).value));
  return Number.isFinite(value) ? value : 0;
}

async function saveToken() {
  const token = $('adm-token').value.trim();
  if (!token) {
    adminMsg('Cole o Access Token primeiro.', true);
    return;
  }
  const answer = await call('/api/admin/token', { token });
  if (!answer || refused(answer)) return;
  await reopen('Token salvo.');
}

async function removeToken() {
  const answer = await call('/api/admin/token', { token: '' });
  if (!answer || refused(answer)) return;
  await reopen('Token removido.');
}

async function testToken() {
  adminMsg('Testando…', false);
  const answer = await call('/api/admin/test-mp', {});
  if (!answer || refused(answer)) return;
  adminMsg(String(answer.message || ''), false);
}

async function syncNow() {
  adminMsg('Sincronizando…', false);
  const info = await call('/api/admin/sync', {});
  if (!info) return;
  fillPanel(info);
  if (info.syncError) adminMsg(`Erro: ${info.syncError}`, true);
  else adminMsg('Sincronizado.', false);
}

async function choosePrinter() {
  const info = await call('/api/admin/printer', { name: $('adm-printer').value });
  if (!info || refused(info)) return;
  fillPanel(info);
  adminMsg('Impressora escolhida.', false);
}

async function switchAutostart() {
  const info = await call('/api/admin/autostart', { on: $('adm-autostart').checked });
  if (!info || refused(info)) return;
  fillPanel(info);
}

async function findTerminals() {
  adminMsg('Buscando maquininhas na conta do Mercado Pago…', false);
  const answer = await call('/api/admin/point/list', {});
  if (!answer || refused(answer)) return;
  const terminals = Array.isArray(answer.terminals) ? answer.terminals : [];
  $('adm-point-list').replaceChildren(...terminals.map((t) => {
    const option = document.createElement('option');
    option.value = t.id;
    option.textContent = t.operating_mode ? `${t.id} (${t.operating_mode})` : t.id;
    return option;
  }));
  $('adm-point-row').hidden = false;
  adminMsg(`${terminals.length} maquininha(s) encontrada(s). Escolha e toque em Usar esta.`, false);
}

async function useTerminal() {
  const info = await call('/api/admin/point/set', { id: $('adm-point-list').value });
  if (!info || refused(info)) return;
  $('adm-point-row').hidden = true;
  fillPanel(info);
  adminMsg('Maquininha ligada ao quiosque e colocada no modo de integração (PDV).', false);
}

async function dropTerminal() {
  const info = await call('/api/admin/point/set', { id: '' });
  if (!info || refused(info)) return;
  fillPanel(info);
  adminMsg('Maquininha desligada do quiosque.', false);
}

async function testPage() {
  await printTestPage();
  adminMsg('Página de teste enviada para a impressora.', false);
}

async function quitApp() {
  try {
    await api('/api/admin/quit', {});
  } catch (err) {
    // A closed window sent the screen to the gate; a program already gone has quit.
    if (!(err instanceof TypeError)) return;
  }
  const line = document.createElement('p');
  line.className = 'closed-line';
  line.textContent = 'Dorvela fechado.';
  document.body.className = 'closed';
  document.body.replaceChildren(line);
}

async function backToKiosk() {
  await api('/api/admin/lock', {}).catch(() => {});
  reset();
}

// Keeps a second tap from starting the same action while its call is running.
function once(action) {
  let running = false;
  return async () => {
    if (running) return;
    running = true;
    try {
      await action();
    } finally {
      running = false;
    }
  };
}

// Wires the panel's controls; `changePin` starts the PIN change on the gate.
export function wirePanel(changePin) {
  const clicks = {
    'adm-save': saveSettings,
    'adm-back': backToKiosk,
    'adm-token-save': saveToken,
    'adm-token-test': testToken,
    'adm-token-remove': removeToken,
    'adm-point-search': findTerminals,
    'adm-point-use': useTerminal,
    'adm-point-off': dropTerminal,
    'adm-test-page': testPage,
    'adm-sync': syncNow,
    'adm-change-pin': changePin,
    'adm-quit': quitApp,
  };
  for (const [id, action] of Object.entries(clicks)) $(id).addEventListener('click', once(action));
  $('adm-printer').addEventListener('change', choosePrinter);
  $('adm-autostart').addEventListener('change', switchAutostart);
}
