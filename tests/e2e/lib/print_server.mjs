// A private CUPS scheduler that really prints: a cups-pdf queue on a socket of its own, so the
// machine's printers and defaults are never touched. Its filters run as the lp user, so the
// scheduler's folders are open to it; the cups-pdf backend needs root.
import { execFile, spawn } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm, rmdir, unlink, writeFile } from 'node:fs/promises';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const SETUP_HINT = 'install the packages cups, printer-driver-cups-pdf and poppler-utils (scripts/setup-debian.sh)';
const CUPS_PDF_PPD = '/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The CUPS admin tools live in /usr/sbin, which a test's PATH may lack.
function tool(name) {
  const sbin = `/usr/sbin/${name}`;
  return existsSync(sbin) ? sbin : name;
}

// Where cups-pdf writes this user's jobs: ${HOME}/PDF of /etc/cups/cups-pdf.conf, with the
// home folder of the job's user in the password database (not the HOME variable).
function outputFolder() {
  return join(userInfo().homedir, 'PDF');
}

function listFolder(folder) {
  return existsSync(folder) ? readdirSync(folder) : [];
}

// Starts cupsd in a fresh folder and waits until it answers. Resolves with the folder, the
// variables its clients need (`env`: CUPS_SERVER, and HOME and CUPS_SERVERROOT for the
// user's own default printer in lpoptions) and the commands below.
export async function startPrintServer() {
  if (process.getuid() !== 0) {
    throw new Error('printing through cups-pdf needs root: its backend refuses to run otherwise (run the tests as root, as CI does)');
  }
  for (const needed of [tool('cupsd'), CUPS_PDF_PPD, '/usr/lib/cups/backend/cups-pdf', '/usr/bin/pdfinfo']) {
    if (!existsSync(needed)) throw new Error(`${needed} is missing: ${SETUP_HINT}`);
  }
  const dir = await mkdtemp(join(tmpdir(), 'tamsel-e2e-cups-'));
  await chmod(dir, 0o755); // the lp user's filters read the spooled files and the PPD
  for (const sub of ['etc', 'spool', 'tmp', 'cache', 'state', 'log', 'home']) {
    await mkdir(join(dir, sub), { mode: 0o755 });
  }
  await chmod(join(dir, 'tmp'), 0o1777);
  const socket = join(dir, 'cups.sock');
  await writeFile(join(dir, 'cups-files.conf'), [
    `ServerRoot ${dir}/etc`, `RequestRoot ${dir}/spool`, `TempDir ${dir}/tmp`,
    `CacheDir ${dir}/cache`, `StateDir ${dir}/state`, `ErrorLog ${dir}/log/error_log`,
    `AccessLog ${dir}/log/access_log`, `PageLog ${dir}/log/page_log`, 'FileDevice No', '',
  ].join('\n'));
  await writeFile(join(dir, 'cupsd.conf'), [
    `Listen ${socket}`, 'LogLevel info', 'Browsing No', 'WebInterface No', 'DefaultAuthType None',
    'PreserveJobHistory Yes',
    '<Location />', '  Order allow,deny', '  Allow all', '</Location>',
    '<Policy default>', '  <Limit All>', '    Order deny,allow', '  </Limit>', '</Policy>', '',
  ].join('\n'));

  const outputs = outputFolder();
  const outputsExisted = existsSync(outputs);
  const outputsBefore = new Set(listFolder(outputs));

  const cupsd = spawn(tool('cupsd'), ['-f', '-c', join(dir, 'cupsd.conf'), '-s', join(dir, 'cups-files.conf')],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let cupsdOutput = '';
  cupsd.stderr.on('data', (chunk) => { cupsdOutput += chunk; });
  const exited = new Promise((resolve) => cupsd.once('exit', resolve));

  const env = { CUPS_SERVER: socket, HOME: join(dir, 'home'), CUPS_SERVERROOT: join(dir, 'home') };
  const clientEnv = { ...process.env, ...env };
  delete clientEnv.LPDEST;
  delete clientEnv.PRINTER;
  const admin = async (name, args) => {
    try {
      return (await run(tool(name), args, { env: clientEnv })).stdout;
    } catch (err) {
      throw new Error(`${name} ${args.join(' ')}: ${err.stderr || err.message}`);
    }
  };
  const log = () => readFile(join(dir, 'log/error_log'), 'utf8').catch(() => '');

  // Returns the files cups-pdf wrote since the start, oldest first.
  const printedFiles = () => listFolder(outputs)
    .filter((name) => !outputsBefore.has(name))
    .map((name) => join(outputs, name))
    .sort((a, b) => statSync(a).mtimeMs - statSync(b).mtimeMs);

  const stop = async () => {
    if (cupsd.exitCode === null && cupsd.signalCode === null) {
      cupsd.kill('SIGTERM');
      await exited;
    }
    for (const file of printedFiles()) await unlink(file).catch(() => {});
    if (!outputsExisted) await rmdir(outputs).catch(() => {});
    await rm(dir, { recursive: true, force: true });
  };

  const deadline = Date.now() + 15000;
  for (;;) {
    // lpstat -r exits 0 either way; only its text tells whether the scheduler answers.
    const answer = await run('lpstat', ['-r'], { env: clientEnv }).then((r) => r.stdout, () => '');
    if (answer === 'scheduler is running\n') break;
    if (Date.now() > deadline || cupsd.exitCode !== null) {
      const text = await log();
      await stop();
      throw new Error(`the private cupsd did not answer: ${cupsdOutput}${text}`);
    }
    await sleep(50);
  }

  return {
    dir,
    env,
    outputs,

    // Adds an enabled cups-pdf queue `name` whose page size is A4.
    addA4Queue: (name) =>
      admin('lpadmin', ['-p', name, '-E', '-v', 'cups-pdf:/', '-P', CUPS_PDF_PPD, '-o', 'PageSize=A4']),
    // Stops queue `name` (cupsdisable); `enable` starts it again.
    disable: (name) => admin('cupsdisable', [name]),
    enable: (name) => admin('cupsenable', [name]),
    // Returns the default printer a client with `env` gets, or "" when there is none.
    async userDefault() {
      const out = await run('lpstat', ['-d'], { env: clientEnv }).then((r) => r.stdout, () => '');
      const match = /destination: (\S+)/.exec(out);
      return match ? match[1] : '';
    },
    // Returns the queue's default page size as the scheduler's copy of its PPD states it.
    async pageSize(name) {
      const ppd = await readFile(join(dir, 'etc', 'ppd', `${name}.ppd`), 'latin1');
      return /^\*DefaultPageSize:\s*(\S+)/m.exec(ppd)?.[1] ?? '';
    },
    // Waits until `count` jobs have completed and `lpstat -o` lists none still waiting;
    // resolves with the completed jobs' lines. Fails with the scheduler's log after `ms`.
    async waitForJobs(count, ms = 60000) {
      const end = Date.now() + ms;
      for (;;) {
        const waiting = await admin('lpstat', ['-o']);
        const completed = (await admin('lpstat', ['-W', 'completed', '-o'])).split('\n').filter(Boolean);
        if (waiting === '' && completed.length >= count) return completed;
        if (Date.now() > end) {
          const recent = (await log()).split('\n').filter((l) => !l.includes('Limiting Get-Jobs')).slice(-40);
          throw new Error(`CUPS jobs: ${completed.length} completed of ${count}, waiting: ${waiting}\n${recent.join('\n')}`);
        }
        await sleep(250);
      }
    },
    printedFiles,
    log,
    stop,
  };
}
