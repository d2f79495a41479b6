// A private CUPS scheduler on a socket of its own, so the machine's printers and defaults are
// never touched. The kiosk service reaches it through CUPS_SERVER (see `env`).
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const SETUP_HINT = 'install the packages cups and cups-pdf (scripts/setup-debian.sh)';
const CUPS_PDF_PPD = '/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd';

// The CUPS admin tools live in /usr/sbin, which a test's PATH may lack.
function tool(name) {
  const sbin = `/usr/sbin/${name}`;
  return existsSync(sbin) ? sbin : name;
}

// Starts cupsd in a fresh folder and waits until it answers. Resolves with the folder, the
// variables a client needs (`env`: CUPS_SERVER; a client should also have a HOME and
// CUPS_SERVERROOT of its own, where its default printer goes, and no LPDEST or PRINTER), and
// the admin commands.
export async function startPrivateCups() {
  if (!existsSync(tool('cupsd'))) throw new Error(`cupsd is missing: ${SETUP_HINT}`);
  if (!existsSync(CUPS_PDF_PPD)) throw new Error(`the cups-pdf PPD is missing: ${SETUP_HINT}`);
  const dir = await mkdtemp(join(tmpdir(), 'tamsel-cups-'));
  for (const sub of ['etc', 'spool', 'tmp', 'cache', 'state', 'log', 'home']) {
    await mkdir(join(dir, sub), { mode: 0o700 });
  }
  await chmod(join(dir, 'tmp'), 0o1777); // filters run as the lp user
  const socket = join(dir, 'cups.sock');
  await writeFile(join(dir, 'cups-files.conf'), [
    `ServerRoot ${dir}/etc`, `RequestRoot ${dir}/spool`, `TempDir ${dir}/tmp`,
    `CacheDir ${dir}/cache`, `StateDir ${dir}/state`, `ErrorLog ${dir}/log/error_log`,
    `AccessLog ${dir}/log/access_log`, `PageLog ${dir}/log/page_log`, 'FileDevice No', '',
  ].join('\n'));
  await writeFile(join(dir, 'cupsd.conf'), [
    `Listen ${socket}`, 'LogLevel warn', 'Browsing No', 'WebInterface No', 'DefaultAuthType None',
    '<Location />', '  Order allow,deny', '  Allow all', '</Location>',
    '<Policy default>', '  <Limit All>', '    Order deny,allow', '  </Limit>', '</Policy>', '',
  ].join('\n'));

  const cupsd = spawn(tool('cupsd'), ['-f', '-c', join(dir, 'cupsd.conf'), '-s', join(dir, 'cups-files.conf')],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let cupsdOutput = '';
  cupsd.stderr.on('data', (chunk) => { cupsdOutput += chunk; });
  const exited = new Promise((resolve) => cupsd.once('exit', resolve));

  // What a client of this server needs; the test tools also get a HOME of their own.
  const env = { CUPS_SERVER: socket };
  const toolEnv = (home = join(dir, 'home')) => {
    const out = { ...process.env, ...env, HOME: home, CUPS_SERVERROOT: home };
    delete out.LPDEST;
    delete out.PRINTER;
    return out;
  };
  const admin = async (name, args) => {
    try {
      return (await run(tool(name), args, { env: toolEnv() })).stdout;
    } catch (err) {
      throw new Error(`${name} ${args.join(' ')}: ${err.stderr || err.message}`);
    }
  };

  const stop = async () => {
    if (cupsd.exitCode === null && cupsd.signalCode === null) {
      cupsd.kill('SIGTERM');
      await exited;
    }
    await rm(dir, { recursive: true, force: true });
  };

  const deadline = Date.now() + 15000;
  for (;;) {
    // lpstat -r exits 0 either way; only its text tells whether the scheduler answers.
    const answer = await run('lpstat', ['-r'], { env: toolEnv() }).then((r) => r.stdout, () => '');
    if (answer === 'scheduler is running\n') break;
    if (Date.now() > deadline || cupsd.exitCode !== null) {
      const log = await readFile(join(dir, 'log/error_log'), 'utf8').catch(() => '');
      await stop();
      throw new Error(`the private cupsd did not answer: ${cupsdOutput}${log}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }

  return {
    dir,
    env,

    // Adds a cups-pdf queue named `name`, enabled and accepting jobs.
    addQueue: (name) => admin('lpadmin', ['-p', name, '-E', '-v', 'cups-pdf:/', '-P', CUPS_PDF_PPD]),
    // Makes `name` the server's default printer.
    setServerDefault: (name) => admin('lpadmin', ['-d', name]),
    // Stops queue `name`: the kiosk lists it as offline.
    disable: (name) => admin('cupsdisable', [name]),
    // Returns the default printer of the user whose HOME (and CUPS_SERVERROOT) is `home`, or
    // "" when there is none.
    async userDefault(home) {
      const out = await run('lpstat', ['-d'], { env: toolEnv(home) }).then((r) => r.stdout, () => '');
      const match = /destination: (\S+)/.exec(out);
      return match ? match[1] : '';
    },
    stop,
  };
}
