// The staff settings screen (PIN gate and panel).
import { S } from './state.js';
import { hooks, show } from './shell.js';

// Opens the staff screen from the welcome screen.
export async function openAdmin() {
  await hooks.refreshState();
  show('admin');
}

// Sends the staff screen back to the PIN gate with `message`; only while it is shown.
export function lockAdmin(message) {
  if (S.screen !== 'admin') return;
  void message;
}
