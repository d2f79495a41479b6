// The status screen: a spinner while work runs, then the outcome and the return to welcome.
import { S } from './state.js';
import { $, show } from './shell.js';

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

// Returns to the welcome screen in 15 s unless the screen changed from the status screen, as
// "Concluir" does when touched.
export function finishLater() {
  cancelFinish();
  finishTimer = setTimeout(() => {
    finishTimer = null;
    if (S.screen === 'status') $('btn-done').click();
  }, 15000);
}

// Cancels a pending return from the status screen.
export function cancelFinish() {
  clearTimeout(finishTimer);
  finishTimer = null;
}
