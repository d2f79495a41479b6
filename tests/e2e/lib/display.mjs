// A virtual X display (Xvfb) for the kiosk's own browser window.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';

const XVFB = '/usr/bin/Xvfb';
const START_WAIT_MS = 15000;

// Starts Xvfb on a free display number. Resolves with {display: ":N", stop}, or with
// {unavailable: <why>} when this machine cannot start a display server.
export async function startDisplay() {
  if (!existsSync(XVFB)) {
    return { unavailable: `no display server can be started: ${XVFB} is missing (package xvfb, scripts/setup-debian.sh)` };
  }
  // -displayfd: Xvfb picks a free number and writes it to fd 3 once it accepts clients.
  const xvfb = spawn(XVFB, ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  xvfb.stderr.on('data', (chunk) => { errors += chunk; });
  const exited = new Promise((resolve) => xvfb.once('exit', resolve));
  const number = await new Promise((resolve) => {
    let text = '';
    const timer = setTimeout(() => resolve(null), START_WAIT_MS);
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    xvfb.once('exit', () => {
      clearTimeout(timer);
      resolve(null);
    });
    xvfb.once('error', () => resolve(null));
  });

  const stop = async () => {
    if (xvfb.exitCode === null && xvfb.signalCode === null) {
      xvfb.kill('SIGTERM');
      await exited;
    }
  };
  if (!number) {
    await stop();
    return { unavailable: `no display server can be started: Xvfb did not start: ${errors.trim()}` };
  }
  return { display: `:${number}`, pid: xvfb.pid, stop };
}
