// A private CUPS scheduler with cups-pdf queues on a socket of its own, so the machine's
// printers and defaults are never touched. Clients reach it through CUPS_SERVER (see `env`).
// Its filters run as the lp user, so the scheduler's folders are open to it; printing through
// the cups-pdf backend needs root.
import { execFile, spawn } from 'node:child_process';
import { existsSync, lstatSync, readdirSync, statSync } from 'node:fs';
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm, rmdir, symlink, unlink, writeFile } from 'node:fs/promises';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const SETUP_HINT = 'install the packages cups, printer-driver-cups-pdf and poppler-utils (scripts/setup-debian.sh)';
const CUPS_PDF_PPD = '/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd';
const CUPS_PDF_BACKEND = '/usr/lib/cups/backend/cups-pdf';
const CUPS_BIN = '/usr/lib/cups';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A backend for queues whose device URI is "tamseltest:/<exit status>": as the scheduler hands
// it a job, it exits with that status, 1 being a device that cannot be reached. It does not
// wait for the job's data, so the job fails as soon as its turn comes, however slowly the
// filters before it would have converted the document on a busy machine.
const TEST_BACKEND = `#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct tamseltest "Unknown" "Tamsel test backend"'; exit 0; fi
echo 'ERROR: Tamsel test device: not reachable' >&2
exit "\${DEVICE_URI#tamseltest:/}"
`;

// Makes the scheduler's program folder in `dir`: the machine's filters and backends, and the
// test backend beside them.
async function writeServerBin(dir) {
  const bin = join(dir, 'bin');
  await mkdir(join(bin, 'backend'), { recursive: true, mode: 0o755 });
  for (const sub of ['filter', 'daemon', 'cgi-bin', 'monitor', 'notifier', 'driver']) {
    if (existsSync(join(CUPS_BIN, sub))) await symlink(join(CUPS_BIN, sub), join(bin, sub));
  }
  // Copies, not links: the scheduler runs a backend as root only when the file itself is
  // private to root (cups-pdf needs that), and it judges a link by the link.
  for (const name of listFolder(join(CUPS_BIN, 'backend'))) {
    const from = join(CUPS_BIN, 'backend', name);
    const stat = lstatSync(from);
    if (!stat.isFile()) continue;
    await copyFile(from, join(bin, 'backend', name));
    await chmod(join(bin, 'backend', name), stat.mode & 0o7777);
  }
  await writeFile(join(bin, 'backend', 'tamseltest'), TEST_BACKEND, { mode: 0o755 });
  return bin;
}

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

// Throws, saying what to install or how to run, when this machine cannot start the server
// (or, with `printing`, cannot print through it).
function checkMachine(printing) {
  if (printing && process.getuid() !== 0) {
    throw new Error('printing through cups-pdf needs root: its backend refuses to run otherwise (run the tests as root, as CI does)');
  }
  const needed = [tool('cupsd'), CUPS_PDF_PPD];
  if (printing) needed.push(CUPS_PDF_BACKEND, '/usr/bin/pdfinfo');
  for (const path of needed) {
    if (!existsSync(path)) throw new Error(`${path} is missing: ${SETUP_HINT}`);
  }
}

// Writes the scheduler's two configuration files into `dir`, listening on `socket`.
async function writeConfig(dir, socket) {
  const bin = await writeServerBin(dir);
  await writeFile(join(dir, 'cups-files.conf'), [
    `ServerRoot ${dir}/etc`, `RequestRoot ${dir}/spool`, `TempDir ${dir}/tmp`, `ServerBin ${bin}`,
    `CacheDir ${dir}/cache`, `StateDir ${dir}/state`, `ErrorLog ${dir}/log/error_log`,
    `AccessLog ${dir}/log/access_log`, `PageLog ${dir}/log/page_log`, 'FileDevice No', '',
  ].join('\n'));
  await writeFile(join(dir, 'cupsd.conf'), [
    `Listen ${socket}`, 'LogLevel info', 'Browsing No', 'WebInterface No', 'DefaultAuthType None',
    'PreserveJobHistory Yes',
    '<Location />', '  Order allow,deny', '  Allow all', '</Location>',
    '<Policy default>', '  <Limit All>', '    Order deny,allow', '  </Limit>', '</Policy>', '',
  ].join('\n'));
}

// Starts cupsd in a fresh folder and waits until it answers. With `printing`, refuses to start
// where jobs could not come out of cups-pdf (not root, backend or pdfinfo missing). Resolves
// with the folder, `home` (a client home folder of the server's own), `env` (the variables a
// client needs: CUPS_SERVER, and HOME and CUPS_SERVERROOT set to `home`, where the user's
// default printer goes; a client with a home of its own replaces both) and the commands below.
// `stop` also deletes what cups-pdf wrote meanwhile.
export async function startPrivateCups({ printing = false } = {}) {
  checkMachine(printing);
  const dir = await mkdtemp(join(tmpdir(), 'tamsel-cups-'));
  await chmod(dir, 0o755); // the lp user's filters read the spooled files and the PPD
  for (const sub of ['etc', 'spool', 'tmp', 'cache', 'state', 'log', 'home']) {
    await mkdir(join(dir, sub), { mode: 0o755 });
  }
  await chmod(join(dir, 'tmp'), 0o1777); // else "Unable to copy PDF file: Permission denied"
  const socket = join(dir, 'cups.sock');
  await writeConfig(dir, socket);

  const outputs = outputFolder();
  const outputsExisted = existsSync(outputs);
  // cups-pdf names files after the job number, which every private scheduler starts at 1: a
  // file left by an earlier run may carry the name of this run's next one, so a file counts as
  // new by its name and its modification time.
  const stamp = (name) => `${name}\t${statSync(join(outputs, name)).mtimeMs}`;
  const outputsBefore = new Set(listFolder(outputs).map(stamp));

  const cupsd = spawn(tool('cupsd'), ['-f', '-c', join(dir, 'cupsd.conf'), '-s', join(dir, 'cups-files.conf')],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let cupsdOutput = '';
  cupsd.stderr.on('data', (chunk) => { cupsdOutput += chunk; });
  const exited = new Promise((resolve) => cupsd.once('exit', resolve));

  const home = join(dir, 'home');
  const env = { CUPS_SERVER: socket, HOME: home, CUPS_SERVERROOT: home };
  // The environment of a test tool acting as the user whose home folder is `at`.
  const toolEnv = (at = home) => {
    const out = { ...process.env, ...env, HOME: at, CUPS_SERVERROOT: at };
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
  const log = () => readFile(join(dir, 'log/error_log'), 'utf8').catch(() => '');

  // Returns the files cups-pdf wrote since the start, oldest first.
  const printedFiles = () => listFolder(outputs)
    .filter((name) => !outputsBefore.has(stamp(name)))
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
    const answer = await run('lpstat', ['-r'], { env: toolEnv() }).then((r) => r.stdout, () => '');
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
    home,
    env,
    outputs,

    // Adds an enabled cups-pdf queue `name` whose page size is A4.
    addQueue: (name) =>
      admin('lpadmin', ['-p', name, '-E', '-v', 'cups-pdf:/', '-P', CUPS_PDF_PPD, '-o', 'PageSize=A4']),
    // Adds an enabled queue `name` that accepts each job and whose device then fails, as a
    // printer switched off after the job was accepted; `policy` (printer-error-policy:
    // "abort-job", "retry-job" or "stop-printer") is what the scheduler does then.
    addFailingQueue: (name, policy) =>
      admin('lpadmin', ['-p', name, '-E', '-v', 'tamseltest:/1', '-P', CUPS_PDF_PPD, '-o', 'PageSize=A4',
        '-o', `printer-error-policy=${policy}`]),
    // Returns the names ("<queue>-<id>") of the jobs that `lpstat -W <which> -o` lists:
    // "completed" (done, aborted or cancelled) or "not-completed" (waiting, held, printing).
    async jobNames(which) {
      return (await admin('lpstat', ['-W', which, '-o'])).split('\n').filter(Boolean).map((l) => l.split(' ')[0]);
    },
    // Returns the jobs as `lpstat -l -W all -o` lists them, then the scheduler's recent log.
    async jobReport() {
      const jobs = await admin('lpstat', ['-l', '-W', 'all', '-o']);
      const recent = (await log()).split('\n').filter((l) => !l.includes('Limiting Get-Jobs')).slice(-30);
      return `${jobs}\n${recent.join('\n')}`;
    },
    // Deletes queue `name` with its jobs.
    removeQueue: (name) => admin('lpadmin', ['-x', name]),
    // Makes queue `name` refuse new jobs; `accept` lets them in again.
    reject: (name) => admin('cupsreject', [name]),
    accept: (name) => admin('cupsaccept', [name]),
    // Makes `name` the server's default printer.
    setServerDefault: (name) => admin('lpadmin', ['-d', name]),
    // Stops queue `name`, which then shows as offline; `enable` starts it again.
    disable: (name) => admin('cupsdisable', [name]),
    enable: (name) => admin('cupsenable', [name]),
    // Returns the default printer of the user whose HOME (and CUPS_SERVERROOT) is `at`, or ""
    // when there is none.
    async userDefault(at = home) {
      const out = await run('lpstat', ['-d'], { env: toolEnv(at) }).then((r) => r.stdout, () => '');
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
    async waitForJobs(count, ms = 240000) {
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
