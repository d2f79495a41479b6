// The vendor service program, tamsel-server, on a loopback port with its own data folder, and
// its vendor commands on the same database.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { freePort, waitFor } from './kiosk_program.mjs';

// Starts `exe` serving on a free loopback port with data folder `dataDir` and the options
// `extra`; resolves once /health answers, with its address and a way to run its commands.
export async function startServerProgram(exe, dataDir, extra = []) {
  if (!exe || !existsSync(exe)) throw new Error(`tamsel-server is missing at ${exe}: build the tamsel-server target`);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = spawn(exe, ['--listen', `127.0.0.1:${port}`, '--data', dataDir, ...extra], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`tamsel-server ended at start: ${log}`);
    const res = await fetch(`${base}/health`).catch(() => null);
    return res && res.status === 200 ? true : undefined;
  }, 'tamsel-server to answer /health', 30000);

  return {
    base,
    log: () => log,
    // Runs a vendor command on the service's database; returns its trimmed output or throws.
    command(...args) {
      const run = spawnSync(exe, ['--data', dataDir, ...args], { encoding: 'utf8' });
      if (run.status !== 0) throw new Error(`tamsel-server ${args.join(' ')}: ${run.stderr}${run.stdout}`);
      return run.stdout.trim();
    },
    // Like command(), but returns undefined instead of throwing (for polling).
    tryCommand(...args) {
      const run = spawnSync(exe, ['--data', dataDir, ...args], { encoding: 'utf8' });
      return run.status === 0 ? run.stdout.trim() : undefined;
    },
    // Stops it with SIGTERM; resolves with its exit status.
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      child.kill('SIGTERM');
      return exited;
    },
  };
}
