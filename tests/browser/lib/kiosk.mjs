// A kiosk service with its local phone upload open, run by the upload_driver program.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { LineReader } from './line_reader.mjs';

// Starts the driver; `settings` (kiosk settings by their JSON keys) are applied before the
// upload opens. Resolves with the link, the local API address, the kiosk key, the jobs folder
// and the commands of the driver.
export async function startKiosk(settings = null) {
  const driver = process.env.TAMSEL_UPLOAD_DRIVER;
  if (!driver) {
    throw new Error('TAMSEL_UPLOAD_DRIVER is not set: run these tests through ctest, or point it at the built upload_driver');
  }
  if (!existsSync(driver)) throw new Error(`upload driver not found at ${driver}: build the upload_driver target`);

  const args = settings ? ['--settings', JSON.stringify(settings)] : [];
  const child = spawn(driver, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = new LineReader(child, 'upload driver');
  const info = JSON.parse(await lines.next());

  async function command(text) {
    child.stdin.write(text + '\n');
    const answer = JSON.parse(await lines.next());
    if (!answer.ok) throw new Error(`driver refused "${text}": ${JSON.stringify(answer)}`);
    return answer;
  }

  return {
    url: info.url,
    api: info.api,
    key: info.key,
    jobsDir: info.jobsDir,

    // Closes the local upload server; resolves once it is closed.
    close: () => command('close'),

    // Makes documents wait before they are converted, until releaseConversions().
    holdConversions: () => command('hold-conversions'),
    releaseConversions: () => command('release-conversions'),

    // Returns the items of the visit as the kiosk screen reads them.
    async items() {
      const res = await fetch(`${info.api}/api/items`, { headers: { 'X-Kiosk-Key': info.key } });
      if (res.status !== 200) throw new Error(`/api/items answered ${res.status}`);
      return (await res.json()).items;
    },

    // Returns the whole /api/items answer: the items and the documents that failed.
    async listing() {
      const res = await fetch(`${info.api}/api/items`, { headers: { 'X-Kiosk-Key': info.key } });
      if (res.status !== 200) throw new Error(`/api/items answered ${res.status}`);
      return res.json();
    },

    // Ends the driver and its service.
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end('quit\n');
      await exited;
    },
  };
}
