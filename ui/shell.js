// Screens, the status screen and the return to the welcome screen.
import { S } from './state.js';

// Functions of the main module that other modules call back.
export const hooks = {
  reset: () => {},
  refreshState: async () => {},
  renderItems: () => {},
};

// Returns the element with id `id`.
export function $(id) {
  return document.getElementById(id);
}

// Makes screen `name` the only visible one.
export function show(name) {
  for (const section of document.querySelectorAll('#main > .screen')) {
    section.hidden = section.id !== `s-${name}`;
  }
  S.screen = name;
}

// Shows `text` in element `el`, hiding it when the text is empty.
export function showText(el, text) {
  el.textContent = text || '';
  el.hidden = !text;
}

// Shows the status screen: a spinner without `kind`, else the "ok" or "bad" sign and "Concluir".
export function status(title, text, kind) {
  $('status-title').textContent = title;
  $('status-text').textContent = text || '';
  $('status-spinner').hidden = Boolean(kind);
  const icon = $('status-icon');
  icon.hidden = !kind;
  icon.className = `status-icon ${kind || ''}`;
  icon.textContent = kind === 'ok' ? '✓' : kind === 'bad' ? '!' : '';
  $('btn-done').hidden = !kind;
  show('status');
}

let finishTimer = null;

// Returns to the welcome screen in 15 s unless the screen changed from the status screen.
export function finishLater() {
  cancelFinish();
  finishTimer = setTimeout(() => {
    finishTimer = null;
    if (S.screen === 'status') hooks.reset();
  }, 15000);
}

// Cancels a pending return from the status screen.
export function cancelFinish() {
  clearTimeout(finishTimer);
  finishTimer = null;
}

// Resolves after `ms` milliseconds.
export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
