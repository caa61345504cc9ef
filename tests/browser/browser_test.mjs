// Drives the host from a real Chromium: a test extension's service worker
// calls chrome.runtime.sendNativeMessage, and this script steers that worker
// over the DevTools protocol on file descriptors 3 and 4
// (--remote-debugging-pipe), so no TCP port is opened.
//
// Chromium starts the host through host_namespace.sh, which gives it a private
// mount namespace; Chromium itself runs in a PID namespace of its own, so that
// everything it starts ends with it. Every reply is checked twice: the value
// the extension received, and the exact bytes the host wrote.
//
//   node browser_test.mjs CONFIG.json     (exit 77: skipped, with the reason)
//
// WGHOST_KEEP_RUN=1 keeps the run directory (profile, host files, logs).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const SKIP = 77;
const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const here = path.dirname(new URL(import.meta.url).pathname);
const extensionDir = path.join(here, 'extension');
const hostName = config.hostName;
const lockedHostName = `${hostName}_locked`;
const cdpTimeoutMs = 20000;

function findProgram(name) {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    const candidate = path.join(dir || '.', name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  return null;
}

function skipUnlessReady() {
  const reasons = [];
  if (process.getuid() !== 0) {
    reasons.push('it must run as root (the host runs in a private mount namespace)');
  }
  for (const program of [config.chromium, 'unshare']) {
    if (!findProgram(program)) reasons.push(`'${program}' is not installed`);
  }
  if (reasons.length > 0) {
    console.log(`SKIPPED: the browser test cannot run: ${reasons.join('; ')}.`);
    process.exit(SKIP);
  }
}

// An unpacked extension's ID comes from its "key": the first 128 bits of the
// key's SHA-256, written with the letters a to p.
function extensionId(dir) {
  const { key } = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
  const digest = crypto.createHash('sha256').update(Buffer.from(key, 'base64')).digest('hex');
  return [...digest.slice(0, 32)].map((h) => String.fromCharCode(97 + parseInt(h, 16))).join('');
}

const frame = (body) => {
  const bytes = Buffer.from(body, 'utf8');
  const length = Buffer.alloc(4);
  length.writeUInt32LE(bytes.length);
  return Buffer.concat([length, bytes]);
};

// ---------------------------------------------------------------- the run dir

function prepareRun() {
  fs.mkdirSync(config.workDir, { recursive: true });
  const root = fs.mkdtempSync(path.join(config.workDir, 'run-'));
  const dirs = {
    root,
    profile: path.join(root, 'profile'),
    hosts: path.join(root, 'profile', 'NativeMessagingHosts'),
    home: path.join(root, 'home'),
    sandbox: path.join(root, 'sandbox'),
  };
  for (const dir of [dirs.hosts, dirs.home, path.join(dirs.sandbox, 'bin'),
                     path.join(dirs.sandbox, 'overlay')]) {
    fs.mkdirSync(dir, { recursive: true });
  }
  fs.mkdirSync(path.join(dirs.sandbox, 'tmp'));
  fs.chmodSync(path.join(dirs.sandbox, 'tmp'), 0o1777);
  for (const name of ['pkexec', 'wg-quick']) {
    fs.copyFileSync(path.join(here, 'standins', name), path.join(dirs.sandbox, 'bin', name));
    fs.chmodSync(path.join(dirs.sandbox, 'bin', name), 0o755);
  }
  fs.writeFileSync(path.join(dirs.sandbox, 'wg'), 'absent');

  // The manifest can name no arguments, so a launcher adds them; it also
  // notes how the browser started it (tab-separated, one start a line).
  const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;
  const launcher = path.join(root, 'launch-host');
  fs.writeFileSync(launcher, '#!/bin/sh\n' +
    `printf '%s\\t' "$0" "$@" >> ${quote(path.join(dirs.sandbox, 'starts.log'))}\n` +
    `echo >> ${quote(path.join(dirs.sandbox, 'starts.log'))}\n` +
    `exec /bin/sh ${quote(path.join(here, 'host_namespace.sh'))} ` +
    `${quote(dirs.sandbox)} ${quote(config.hostFile)} "$@"\n`);
  fs.chmodSync(launcher, 0o755);
  return { ...dirs, launcher };
}

// The manifests come from the same code as the installed ones: one open to
// the test extension, one written with no extension IDs.
function writeManifests(run, id) {
  for (const [name, ids] of [[hostName, id], [lockedHostName, '']]) {
    const result = spawnSync(config.cmake, [
      '-DFAMILY=chromium', `-DNAME=${name}`, `-DHOST_PATH=${run.launcher}`,
      `-DEXTENSION_IDS=${ids}`, `-DOUTPUT=${path.join(run.hosts, `${name}.json`)}`,
      '-P', config.manifestScript], { encoding: 'utf8' });
    assert.equal(result.status, 0, `${result.stdout}${result.stderr}`);
  }
}

const sandboxFile = (run, name) => path.join(run.sandbox, name);
const readOr = (file, fallback) => (fs.existsSync(file) ? fs.readFileSync(file) : fallback);

// ------------------------------------------------------------------- Chromium

class Browser {
  constructor(run) {
    this.nextId = 1;
    this.pending = new Map();
    this.buffer = Buffer.alloc(0);
    const log = fs.openSync(path.join(run.root, 'chromium.log'), 'a');
    const flags = [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-default-browser-check', '--host-resolver-rules=MAP * ~NOTFOUND',
      `--user-data-dir=${run.profile}`, `--load-extension=${extensionDir}`,
      `--disable-extensions-except=${extensionDir}`, '--remote-debugging-pipe',
      'about:blank'];
    // PID 1 of the new namespace is Chromium; when it ends, the kernel ends
    // everything else in there, helpers and hosts included. Its own temporary
    // files go to a tmpfs of its mount namespace (a directory in the build
    // tree would make its socket paths too long), unless this checkout lies
    // under /tmp, which the tmpfs would hide; Chromium then uses /tmp.
    const underTmp = path.resolve(here).startsWith('/tmp/');
    const coverTmp = underTmp ? '' : 'mount -t tmpfs -o mode=1777 tmpfs /tmp; ';
    this.process = spawn('unshare', [
      '--pid', '--fork', '--mount-proc', '--kill-child', '/bin/sh', '-euc',
      `${coverTmp}exec "$@"`, 'chromium', config.chromium, ...flags], {
      stdio: ['ignore', log, log, 'pipe', 'pipe'],
      env: { ...process.env, HOME: run.home, XDG_CONFIG_HOME: path.join(run.home, '.config'),
             XDG_CACHE_HOME: path.join(run.home, '.cache') },
    });
    fs.closeSync(log);
    this.exited = new Promise((resolve) => this.process.once('exit', (code, signal) => {
      for (const waiter of this.pending.values()) waiter({ error: `Chromium ended (${code ?? signal})` });
      this.pending.clear();
      resolve();
    }));
    this.process.stdio[4].on('data', (chunk) => this.receive(chunk));
    this.process.stdio[3].on('error', () => {});
  }

  receive(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    let end;
    while ((end = this.buffer.indexOf(0)) >= 0) {
      const message = JSON.parse(this.buffer.subarray(0, end).toString('utf8'));
      this.buffer = this.buffer.subarray(end + 1);
      const waiter = this.pending.get(message.id);
      if (waiter) {
        this.pending.delete(message.id);
        waiter(message);
      }
    }
  }

  async send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const answer = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`no answer to ${method} within ${cdpTimeoutMs} ms`));
      }, cdpTimeoutMs);
      this.pending.set(id, (message) => {
        clearTimeout(timer);
        if (message.error) reject(new Error(`${method}: ${JSON.stringify(message.error)}`));
        else resolve(message.result);
      });
    });
    this.process.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    return answer;
  }

  async attachToWorker(id) {
    const deadline = Date.now() + cdpTimeoutMs;
    const url = `chrome-extension://${id}/background.js`;
    for (;;) {
      const { targetInfos } = await this.send('Target.getTargets');
      const worker = targetInfos.find((t) => t.type === 'service_worker' && t.url === url);
      if (worker) {
        const { sessionId } = await this.send('Target.attachToTarget',
                                              { targetId: worker.targetId, flatten: true });
        this.worker = sessionId;
        await this.waitForScript(deadline);
        return;
      }
      if (Date.now() > deadline) throw new Error(`the extension's worker ${url} never started`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  // A worker target can exist before its script has run.
  async waitForScript(deadline) {
    for (;;) {
      const { result } = await this.send('Runtime.evaluate', {
        expression: 'typeof callHost', returnByValue: true }, this.worker);
      if (result.value === 'function') return;
      if (Date.now() > deadline) throw new Error('the extension never defined callHost');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  // { reply } or { error }, and the time the browser took, in ms.
  async callHost(name, message) {
    const expression = `callHost(${JSON.stringify(name)}, ${JSON.stringify(message)})`;
    const { result, exceptionDetails } = await this.send('Runtime.evaluate', {
      expression, awaitPromise: true, returnByValue: true }, this.worker);
    assert.equal(exceptionDetails, undefined, JSON.stringify(exceptionDetails));
    return result.value;
  }

  // Ends Chromium and, with it, its namespace: politely, then by its pid.
  async close() {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    this.send('Browser.close').catch(() => {});
    const timeout = new Promise((resolve) => setTimeout(resolve, 5000, 'timeout'));
    if (await Promise.race([this.exited, timeout]) === 'timeout') {
      this.process.kill('SIGKILL');  // --kill-child takes Chromium along
      await this.exited;
    }
  }
}

// Processes still running with the run directory in their command line or
// environment: none may outlive the test.
function leftoverPids(run) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1');
      const environ = fs.readFileSync(`/proc/${entry}/environ`, 'latin1');
      if (cmdline.includes(run.root) || environ.includes(run.root)) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// ------------------------------------------------------------------ the cases

const params = {
  wgPrivateKey: 'cGxhY2Vob2xkZXIgcHJpdmF0ZSBrZXkgZm9yIHRlc3Q=',
  ipV4: '10.8.0.2',
  ipV6: 'fd00:8::2',
  hostPublicKey: 'cGxhY2Vob2xkZXIgcHVibGljIGtleSBmb3IgdGVzdHM=',
  host: '192.0.2.10',
  port: 51820,
  address: '198.51.100.7',
  sessionId: 42,
  nodeAddress: 'node-7.example.net',
};
const record = '{"address":"198.51.100.7","interface":"wg98",' +
               '"nodeAddress":"node-7.example.net","sessionId":42}';
const tunnelConfig = `[Interface]
PrivateKey = ${params.wgPrivateKey}
ListenPort = 52487
Address = 10.8.0.2/32, fd00:8::2/128
DNS = 10.8.0.1
[Peer]
PublicKey = ${params.hostPublicKey}
AllowedIPs = 0.0.0.0/0, ::/0
Endpoint = 192.0.2.10:51820
PersistentKeepalive = 15
`;
const upLine = "pkexec [bash] [-c] [wg-quick down /tmp/wg98.conf; wg-quick up /tmp/wg98.conf]\n" +
               'wg-quick [down] [/tmp/wg98.conf]\nwg-quick [up] [/tmp/wg98.conf]\n';
const downLine = "pkexec [bash] [-c] [wg-quick down /tmp/wg98.conf]\n" +
                 'wg-quick [down] [/tmp/wg98.conf]\n';

// In order: each case sees the files the ones before it left.
const cases = [
  { title: 'isWgInstalled without /usr/bin/wg', wg: 'absent',
    message: { type: 'isWgInstalled' }, reply: '{"result":false}' },
  { title: 'isWgInstalled with /usr/bin/wg', wg: 'present',
    message: { type: 'isWgInstalled' }, reply: '{"result":true}' },
  { title: 'wgInstall', message: { type: 'wgInstall' }, reply: '{"result":true}' },
  { title: 'status before connect', message: { type: 'status' }, reply: '{"result":false}' },
  { title: 'connect, with pkexec and wg-quick printing on stdout',
    message: { type: 'connect', params }, reply: `{"result":true,"response":${record}}`,
    after(run) {
      assert.equal(fs.readFileSync(sandboxFile(run, 'tmp/wg98.conf'), 'utf8'), tunnelConfig);
      assert.equal(fs.readFileSync(sandboxFile(run, 'tmp/WG_status.json'), 'utf8'), record);
      assert.equal(fs.readFileSync(sandboxFile(run, 'tmp/standin.log'), 'utf8'), upLine);
      const stderr = fs.readFileSync(sandboxFile(run, 'host.stderr'), 'utf8');
      assert.match(stderr, /pkexec junk on stdout/);
      assert.match(stderr, /wg-quick junk on stdout/);
    } },
  { title: 'status after connect', message: { type: 'status' },
    reply: `{"result":true, "response":${record}}` },
  { title: 'unknown type', message: { type: 'reboot' }, reply: '{"error":"invalid type"}' },
  { title: 'object without type', message: { params }, reply: '{"error":"invalid json"}' },
  { title: 'disconnect', message: { type: 'disconnect' }, reply: '{"result":true}',
    after(run) {
      assert.equal(fs.readFileSync(sandboxFile(run, 'tmp/standin.log'), 'utf8'),
                   upLine + downLine);
      assert.ok(!fs.existsSync(sandboxFile(run, 'tmp/WG_status.json')));
    } },
  { title: 'status after disconnect', message: { type: 'status' }, reply: '{"result":false}' },
  // The browser's side of the contract, which the checks above rely on.
  { title: 'bytes before the reply frame break the reply', stray: true,
    message: { type: 'wgInstall' }, error: 'Error when communicating with the native messaging host.' },
  { title: 'a manifest written without extension IDs admits nobody', host: lockedHostName,
    message: { type: 'isWgInstalled' },
    error: 'Access to the specified native messaging host is forbidden.' },
  { title: 'a host without a manifest', host: `${hostName}_absent`,
    message: { type: 'isWgInstalled' }, error: 'Specified native messaging host not found.' },
];

async function runCase(browser, run, testCase) {
  fs.writeFileSync(sandboxFile(run, 'wg'), testCase.wg ?? 'present');
  if (testCase.stray) fs.writeFileSync(sandboxFile(run, 'stray'), '');
  const repliesFile = sandboxFile(run, 'replies.bin');
  const before = readOr(repliesFile, Buffer.alloc(0)).length;
  const exitsBefore = readOr(sandboxFile(run, 'host-exits.log'), '').toString();

  const answer = await browser.callHost(testCase.host ?? hostName, testCase.message);
  fs.rmSync(sandboxFile(run, 'stray'), { force: true });

  if (testCase.error) {
    assert.equal(answer.error, testCase.error, JSON.stringify(answer));
  } else {
    assert.equal(answer.error, undefined, `the browser reported: ${answer.error}`);
    // Key order included: the extension sees the members as the host wrote them.
    assert.equal(JSON.stringify(answer.reply), JSON.stringify(JSON.parse(testCase.reply)));
  }
  // Chromium returns as soon as it has the reply, maybe before the host's
  // exit is noted: wait for it, briefly.
  const started = testCase.host === undefined && (testCase.reply || testCase.stray);
  if (started) {
    const deadline = Date.now() + 5000;
    while (readOr(sandboxFile(run, 'host-exits.log'), '').toString() === exitsBefore) {
      assert.ok(Date.now() < deadline, 'the host did not exit');
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    const exits = readOr(sandboxFile(run, 'host-exits.log'), '').toString();
    assert.equal(exits.slice(exitsBefore.length), '0\n', 'host exit status');
  }
  const written = readOr(repliesFile, Buffer.alloc(0)).subarray(before);
  if (testCase.reply) {
    assert.equal(written.toString('latin1'), frame(testCase.reply).toString('latin1'));
  } else if (!testCase.stray) {
    assert.equal(written.length, 0, 'no host should have run');
  }
  testCase.after?.(run);
  return answer.ms;
}

// How the browser started the host: its launcher's absolute path, then the
// caller's origin.
function checkStarts(run, id, launched) {
  const starts = fs.readFileSync(sandboxFile(run, 'starts.log'), 'utf8').split('\n');
  assert.deepEqual(starts, [...Array(launched).fill(`${run.launcher}\tchrome-extension://${id}/\t`), '']);
}

// The same request sent straight to the launcher: the host and its
// namespace without the browser.
function timeHostAlone(run, count) {
  fs.writeFileSync(sandboxFile(run, 'wg'), 'present');
  const times = [];
  for (let i = 0; i < count; i += 1) {
    const started = process.hrtime.bigint();
    const result = spawnSync(run.launcher, [], { input: frame('{"type":"isWgInstalled"}') });
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
    assert.equal(result.status, 0);
    assert.equal(result.stdout.toString('latin1'), frame('{"result":true}').toString('latin1'));
  }
  return times;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const format = (values) => `median ${median(values).toFixed(1)} ms, ` +
  `min ${Math.min(...values).toFixed(1)} ms, max ${Math.max(...values).toFixed(1)} ms ` +
  `(${values.length} requests)`;

// Files of the machine that the host would write outside its namespace.
function machineFiles() {
  return ['/tmp/WG_log.txt', '/tmp/wg98.conf', '/tmp/WG_status.json'].map((file) => {
    try {
      const stat = fs.lstatSync(file);
      return `${file} ${stat.ino} ${stat.size} ${stat.mtimeMs}`;
    } catch {
      return `${file} absent`;
    }
  });
}

// ----------------------------------------------------------------------- main

async function main() {
  skipUnlessReady();
  const id = extensionId(extensionDir);
  const run = prepareRun();
  writeManifests(run, id);
  const machineBefore = machineFiles();
  let failures = 0;
  let browser;
  const stop = () => {
    browser?.process.kill('SIGKILL');
    process.exit(1);
  };
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
  // Well inside ctest's own time-out, so that the clean-up below still runs.
  const watchdog = setTimeout(() => {
    console.log('not ok - the browser test took longer than 90 s');
    stop();
  }, 90000);
  watchdog.unref();

  try {
    browser = new Browser(run);
    const startedAt = Date.now();
    await browser.attachToWorker(id);
    console.log(`Chromium and the extension's worker are up after ${Date.now() - startedAt} ms`);
    const browserTimes = [];
    for (const testCase of cases) {
      try {
        const ms = await runCase(browser, run, testCase);
        if (testCase.reply) browserTimes.push(ms);
        console.log(`ok - ${testCase.title} (${ms.toFixed(1)} ms in the browser)`);
      } catch (error) {
        failures += 1;
        console.log(`not ok - ${testCase.title}\n${error.stack}`);
      }
    }
    // Repeated requests for the timing only.
    const repeated = [];
    for (let i = 0; i < 20; i += 1) {
      const answer = await browser.callHost(hostName, { type: 'isWgInstalled' });
      assert.deepEqual(answer.reply, { result: true });
      repeated.push(answer.ms);
    }
    await browser.close();
    checkStarts(run, id, cases.filter((c) => c.host === undefined).length + repeated.length);
    console.log('ok - the browser started the host by its path, with the caller\'s origin');
    console.log(`Round trip through Chromium (sendNativeMessage to reply), isWgInstalled: ${format(repeated)}`);
    console.log(`Round trip through Chromium, every request above: ${format(browserTimes)}`);
    console.log(`Host alone (launcher, namespace, host; no browser): ${format(timeHostAlone(run, 20))}`);
  } catch (error) {
    failures += 1;
    console.log(`not ok - the browser run\n${error.stack}`);
  } finally {
    await browser?.close();
  }

  const leftovers = leftoverPids(run);
  for (const pid of leftovers) process.kill(pid, 'SIGKILL');
  if (leftovers.length > 0) {
    failures += 1;
    console.log(`not ok - processes outlived the browser: ${leftovers.join(' ')}`);
  } else {
    console.log('ok - no process of the run outlived it');
  }
  try {
    assert.deepEqual(machineFiles(), machineBefore);
    console.log('ok - the machine\'s /tmp files are as they were');
  } catch (error) {
    failures += 1;
    console.log(`not ok - the machine's /tmp files changed\n${error.message}`);
  }

  if (failures === 0 && !process.env.WGHOST_KEEP_RUN) {
    fs.rmSync(run.root, { recursive: true, force: true });
  } else {
    console.log(`Chromium's log and the host's files are in ${run.root}`);
  }
  console.log(failures === 0 ? 'browser checks passed' : `${failures} browser checks failed`);
  process.exit(failures === 0 ? 0 : 1);
}

await main();
