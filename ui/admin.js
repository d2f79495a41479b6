// The staff settings screen: the PIN gate with its keypad, and the way into the panel.
import { api } from './api.js';
import { openPanel, parseMoney, wirePanel } from './admin_panel.js';
import { S } from './state.js';
import { $, show, showText } from './shell.js';
import { reset } from './visit.js';
import { refreshState } from './welcome.js';

export { parseMoney };

const MAX_DIGITS = 12;
const KEYS = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '⌫', '0', 'OK'];
const ENTER_HELP = 'Digite o PIN do atendente.';
const CREATE_HELP = 'Crie um PIN de 6 a 12 números.';
const FIRST_CREATE_HELP = `${CREATE_HELP} Ele protege as configurações do pagamento Pix e da impressora.`;
const CONFIRM_HELP = 'Digite o mesmo PIN de novo para confirmar.';
const NO_SERVICE = 'Não foi possível falar com o serviço do quiosque. Tente de novo.';

let pinBuffer = '';
let pinMode = 'enter';
let pinFirst = '';

// Opens the staff screen from the welcome screen: the gate asks for the PIN, or to create one.
export async function openAdmin() {
  await refreshState();
  show('admin');
  if (S.state?.pinSet === true) pinScreen('enter', ENTER_HELP);
  else pinScreen('create', FIRST_CREATE_HELP);
}

// Sends the staff screen back to the PIN gate with `message`; only while it is shown.
export function lockAdmin(message) {
  if (S.screen !== 'admin') return;
  pinScreen('enter', message || ENTER_HELP);
}

// Shows the gate in `mode` ("enter", "create", "confirm", "change", "change-confirm") with
// the help line `help`, no digits typed and no error.
export function pinScreen(mode, help) {
  pinMode = mode;
  pinBuffer = '';
  renderDots();
  $('pin-error').hidden = true;
  $('pin-title').textContent = mode === 'enter' ? 'Configurações' : 'Criar PIN do atendente';
  $('pin-help').textContent = help;
  $('pin-gate').hidden = false;
  $('admin-panel').hidden = true;
}

// Shows `text` in the gate's error line and clears the typed digits.
function pinError(text) {
  showText($('pin-error'), text);
  pinBuffer = '';
  renderDots();
}

function renderDots() {
  const dots = [];
  for (let i = 0; i < pinBuffer.length; i++) {
    const dot = document.createElement('span');
    dot.className = 'pin-dot';
    dots.push(dot);
  }
  $('pin-dots').replaceChildren(...dots);
  $('pin-dots').setAttribute('aria-label', digitsLabel(pinBuffer.length));
}

// Returns what the dots say to a screen reader: how many digits are typed, never which.
function digitsLabel(count) {
  if (count === 0) return 'Nenhum número digitado';
  return count === 1 ? '1 número digitado' : `${count} números digitados`;
}

// Builds the 12 keys of the keypad, three to a row.
function renderKeypad() {
  const keys = KEYS.map((label) => {
    const key = document.createElement('button');
    key.type = 'button';
    key.className = label === 'OK' ? 'pin-key ok' : 'pin-key';
    key.textContent = label;
    if (label === '⌫') key.setAttribute('aria-label', 'Apagar');
    key.addEventListener('click', () => pressKey(label));
    return key;
  });
  $('pin-keys').replaceChildren(...keys);
}

function pressKey(label) {
  if (label === 'OK') {
    submitPin();
    return;
  }
  if (label === '⌫') pinBuffer = pinBuffer.slice(0, -1);
  else if (pinBuffer.length < MAX_DIGITS) pinBuffer += label;
  renderDots();
}

let submitting = false;

// Acts on "OK" by mode: unlock, move on to the confirmation, or store the new PIN.
async function submitPin() {
  if (submitting) return;
  submitting = true;
  try {
    await submitByMode(pinBuffer);
  } finally {
    submitting = false;
  }
}

async function submitByMode(digits) {
  if (pinMode === 'enter') {
    await unlock(digits);
  } else if (pinMode === 'create' || pinMode === 'change') {
    pinFirst = digits;
    pinScreen(pinMode === 'create' ? 'confirm' : 'change-confirm', CONFIRM_HELP);
  } else {
    await savePin(pinMode === 'confirm' ? 'create' : 'change', digits);
  }
}

async function unlock(digits) {
  let answer;
  try {
    answer = await api('/api/admin/unlock', { pin: digits });
  } catch {
    if (S.screen === 'admin') pinError(NO_SERVICE);
    return;
  }
  if (answer.error) pinError(answer.error);
  else if (!(await openPanel(''))) pinError(NO_SERVICE);
}

// Stores `pinFirst` confirmed by `digits`; an error returns to `firstMode` with the error.
async function savePin(firstMode, digits) {
  let error;
  try {
    error = (await api('/api/admin/pin', { pin: pinFirst, confirm: digits })).error;
  } catch (err) {
    // A 401 (window closed) lands here with its text; no answer at all with ours.
    error = err instanceof TypeError ? NO_SERVICE : err.message;
  }
  pinFirst = '';
  if (error) {
    pinScreen(firstMode, CREATE_HELP);
    pinError(error);
  } else if (!(await openPanel('PIN salvo.'))) {
    pinError(NO_SERVICE);
  }
}

// Starts a PIN change: the gate asks for the new PIN.
function changePin() {
  pinScreen('change', 'Digite o novo PIN (6 a 12 números).');
}

function wireGate() {
  renderKeypad();
  $('pin-back').addEventListener('click', reset);
  wirePanel(changePin);
}

wireGate();
