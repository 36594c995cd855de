// Real Chromium against a local HTTPS origin, with ad blocking driven only
// through the ad-block commands (quorvel_command_tool: the real core,
// dispatcher and service) in a private GNOME settings profile: a temporary
// HOME, the dconf back end and a session bus of this run's own, so the
// system proxy switched is this profile's and the root store is this HOME's
// NSS database. Checks: an enable whose root install fails (certutil, a
// stand-in on the tool's PATH, refuses) answers why and leaves the system
// proxy as it was and nothing listening; enable_adblock makes the root
// trusted in this HOME's NSS database before it points the system proxy at
// the proxy, so Chromium with a fresh profile loads an intercepted HTTPS
// page without a certificate error, and the status reports the root; the
// ad and the tracker get stubs and get_adblock_stats counts them; a
// whitelisted ad host is no longer blocked; disable_adblock leaves nothing
// listening and the system proxy as it was before, and the root trusted.
// (Which lists each filter level fetches is shown by the command tests
// against the list stand-in.)
//
//   node commands_e2e.mjs --tool build/.../quorvel_command_tool --origin src/adblock/proxy/testdata/origin.py
//                         --lists tools/list_server/list_server.py
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import assert from 'node:assert/strict';
import { SKIP, chromiumPath, parseArgs, makeOriginCertificates } from './browser_lib.mjs';

const args = parseArgs(process.argv.slice(2).filter((a) => a !== '--inner'));
const inner = process.argv.includes('--inner');

function have(tool) {
  return spawnSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }).status === 0;
}

if (!inner) {
  // The private profile, then this script again inside its own session bus.
  for (const tool of ['gsettings', 'dbus-run-session', 'certutil', 'openssl', 'python3']) {
    if (!have(tool)) {
      console.log(`skipped: needs ${tool}`);
      process.exit(SKIP);
    }
  }
  if (!existsSync('/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml')) {
    console.log('skipped: needs gsettings-desktop-schemas');
    process.exit(SKIP);
  }
  if (!['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib'].some(
    (d) => existsSync(join(d, 'gio', 'modules', 'libdconfsettings.so')))) {
    console.log('skipped: needs dconf-gsettings-backend');
    process.exit(SKIP);
  }
  if (!existsSync(chromiumPath)) {
    console.log(`skipped: ${chromiumPath} is missing`);
    process.exit(SKIP);
  }
  const home = mkdtempSync(join(tmpdir(), 'quorvel-cmd-home-'));
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  writeFileSync(join(home, 'dconf-profile'), 'user-db:user\n');
  const env = { ...process.env };
  for (const key of ['PKEXEC_UID', 'SUDO_UID', 'SUDO_USER', 'SUDO_GID', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR',
    'DCONF_PROFILE', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy']) {
    delete env[key];
  }
  Object.assign(env, {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_RUNTIME_DIR: runtime,
    DCONF_PROFILE: join(home, 'dconf-profile'),
    GSETTINGS_BACKEND: 'dconf',
  });
  const result = spawnSync('dbus-run-session', ['--', process.execPath, fileURLToPath(import.meta.url), '--inner',
    ...process.argv.slice(2)], { env, stdio: 'inherit' });
  const written = existsSync(join(home, '.config', 'dconf', 'user'));
  rmSync(home, { recursive: true, force: true });
  if (result.status === 0 && !written) {
    console.log('FAIL: the settings did not go to the private profile');
    process.exit(1);
  }
  process.exit(result.status ?? 1);
}

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log('skipped: playwright-core is not installed (npm ci in tests/e2e/browser)');
  process.exit(SKIP);
}

const home = process.env.HOME;
const children = [];
const work = mkdtempSync(join(tmpdir(), 'quorvel-cmd-browser-'));
process.on('exit', () => {
  for (const child of children) child.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
});

// Starts a child and resolves with the port of its "PORT n" line.
function startWithPort(command, commandArgs) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, commandArgs, { stdio: ['pipe', 'pipe', 'inherit'] });
    children.push(child);
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${command} did not start`)), 15000);
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = /PORT (\d+)/.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
    child.on('exit', (code) => reject(new Error(`${command} exited with ${code}`)));
  });
}

const gsettings = (...a) => execFileSync('gsettings', a, { encoding: 'utf8' }).trim();
const proxySettings = () => ({
  mode: gsettings('get', 'org.gnome.system.proxy', 'mode'),
  ignore: gsettings('get', 'org.gnome.system.proxy', 'ignore-hosts'),
  http: `${gsettings('get', 'org.gnome.system.proxy.http', 'host')}:${gsettings('get', 'org.gnome.system.proxy.http', 'port')}`,
  https: `${gsettings('get', 'org.gnome.system.proxy.https', 'host')}:${gsettings('get', 'org.gnome.system.proxy.https', 'port')}`,
});

// The origin's own CA and its certificate for localhost.
const origin = makeOriginCertificates(work);
const ca = origin.ca;

const originPort = await startWithPort('python3', [args.origin, '--cert', origin.cert, '--key', origin.key]);
const listsPort = await startWithPort('python3', [args.lists, '--state-dir', join(work, 'lists'), '--port', '0']);

// A list of the user's own on disk: the start loads it and downloads nothing.
const data = join(work, 'data');
mkdirSync(join(data, 'adblock', 'filter_lists'), { recursive: true });
writeFileSync(join(data, 'adblock', 'filter_lists', 'local.txt'), '||ads.test^\n||track.test^\nlocalhost##.ad-banner\n');

// The user's own proxy setting before ad blocking.
gsettings('set', 'org.gnome.system.proxy', 'mode', 'none');
gsettings('set', 'org.gnome.system.proxy.http', 'host', 'corp-proxy.example');
gsettings('set', 'org.gnome.system.proxy.http', 'port', '3128');
const before = proxySettings();

// certutil as the tool finds it: the real one, or a refusal while the file
// `refuse` exists.
const bin = join(work, 'bin');
const refuse = join(work, 'refuse-certutil');
mkdirSync(bin);
writeFileSync(join(bin, 'certutil'), `#!/bin/sh
if [ -e '${refuse}' ]; then echo 'certutil: SEC_ERROR_READ_ONLY: security library: read-only database.' >&2; exit 255; fi
exec ${execFileSync('sh', ['-c', 'command -v certutil'], { encoding: 'utf8' }).trim()} "$@"
`);
chmodSync(join(bin, 'certutil'), 0o755);

// The commands, one line each way.
const tool = spawn(args.tool, ['--data', data, '--lists', `https://127.0.0.1:${listsPort}`,
  '--lists-ca', join(work, 'lists', 'ca.pem'), '--upstream-ca', ca],
{ stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } });
children.push(tool);
const answers = [];
const waiting = [];
createInterface({ input: tool.stdout }).on('line', (line) => {
  if (!line.startsWith('ANSWER ')) {
    console.log(`tool: ${line}`);
    return;
  }
  const answer = JSON.parse(line.slice(7));
  if (waiting.length) waiting.shift()(answer);
  else answers.push(answer);
});
function command(cmd, commandArgs = {}) {
  tool.stdin.write(`${JSON.stringify({ cmd, args: commandArgs })}\n`);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no answer to ${cmd}`)), 60000);
    const done = (answer) => { clearTimeout(timer); resolve(answer); };
    if (answers.length) done(answers.shift());
    else waiting.push(done);
  });
}
async function ok(cmd, commandArgs) {
  const answer = await command(cmd, commandArgs);
  assert.ok(answer.ok, `${cmd}: ${answer.error}`);
  return answer.value;
}

assert.equal((await ok('get_adblock_status')).ca_installed, false, 'no root in the fresh store');

// An enable whose root install fails says why and changes nothing.
writeFileSync(refuse, '');
const refused = await command('enable_adblock');
assert.equal(refused.ok, false, 'an enable without a trusted root fails');
assert.equal(refused.error, 'Failed to start adblock: The ad-block root certificate could not be installed where your '
  + 'browsers read it: certutil failed: certutil: SEC_ERROR_READ_ONLY: security library: read-only database.\n');
assert.deepEqual(proxySettings(), before, 'the system proxy is as it was');
assert.equal(await ok('@proxy_port'), 0, 'no proxy left running');
const afterRefusal = await ok('get_adblock_status');
assert.equal(afterRefusal.enabled, false, 'the status says off');
assert.equal(afterRefusal.ca_installed, false, 'and the root not installed');
rmSync(refuse);
console.log('an enable whose install failed: answered in words, nothing changed');

assert.equal(await ok('enable_adblock'), null);
assert.equal((await ok('get_adblock_status')).ca_installed, true, 'the enable put the root in the store');
const proxyPort = await ok('@proxy_port');
assert.ok(proxyPort > 0, 'the proxy listens');
const on = proxySettings();
assert.equal(on.mode, "'manual'", 'the system proxy is switched on');
assert.equal(on.https, `'127.0.0.1':${proxyPort}`, 'and points at the proxy');

const flags = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', `--proxy-server=127.0.0.1:${proxyPort}`, '--proxy-bypass-list=<-loopback>'];
const site = `https://localhost:${originPort}/`;

// What the page's ad script got: the stub, another answer, or a failure.
async function loadPage(context) {
  const page = await context.newPage();
  const outcome = {};
  page.on('response', async (response) => {
    const url = new URL(response.url());
    if (url.hostname === 'ads.test' || url.hostname === 'track.test') {
      outcome[url.pathname] = { status: response.status(), length: (await response.body().catch(() => Buffer.alloc(0))).length };
    }
  });
  page.on('requestfailed', (request) => {
    const url = new URL(request.url());
    if (url.hostname === 'ads.test' || url.hostname === 'track.test') outcome[url.pathname] = { failed: true };
  });
  await page.goto(site, { waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('content').dataset.ran === 'yes', null, { timeout: 10000 });
  for (let i = 0; i < 50 && Object.keys(outcome).length < 2; ++i) await page.waitForTimeout(100);
  await page.close();
  return outcome;
}

const launch = (profile) => chromium.launchPersistentContext(join(home, profile), {
  executablePath: chromiumPath, headless: true, args: flags, env: { ...process.env },
});

const context = await launch('profile');
try {
  // A fresh profile trusts the proxy's certificates through the root the
  // enable put in this HOME's store: no certificate error, the page runs.
  const blocked = await loadPage(context);
  assert.deepEqual(blocked['/ad.js'], { status: 200, length: 0 }, 'the ad script is the empty stub');
  assert.deepEqual(blocked['/pixel.gif'], { status: 200, length: 43 }, 'the tracker pixel is the 1x1 stub');

  let stats = await ok('get_adblock_stats');
  for (let i = 0; i < 100 && stats.requests_blocked < 2; ++i) {
    await new Promise((r) => setTimeout(r, 50));
    stats = await ok('get_adblock_stats');
  }
  assert.equal(stats.requests_blocked, 2, 'the statistics count both blocks');
  assert.deepEqual(stats.recent_blocked.map((e) => e.url).sort(), ['https://ads.test/ad.js', 'https://track.test/pixel.gif']);

  assert.equal(await ok('add_adblock_whitelist', { domain: 'ADS.test ' }), null);
  assert.deepEqual(await ok('get_adblock_whitelist'), ['ads.test']);
  const whitelisted = await loadPage(context);
  // No such host: the proxy's own failure, not the stub.
  assert.notDeepEqual(whitelisted['/ad.js'], { status: 200, length: 0 }, 'the whitelisted ad host is not blocked');
  assert.deepEqual(whitelisted['/pixel.gif'], { status: 200, length: 43 }, 'the tracker is still blocked');
  console.log('through the commands: trusted, blocked, counted, whitelisted');
} finally {
  await context.close();
}

assert.equal(await ok('disable_adblock'), null);
assert.deepEqual(proxySettings(), before, 'the system proxy is as before');
assert.equal((await ok('get_adblock_status')).enabled, false);
const listening = await new Promise((resolve) => {
  const socket = net.connect(proxyPort, '127.0.0.1');
  socket.on('connect', () => { socket.destroy(); resolve(true); });
  socket.on('error', () => resolve(false));
});
assert.equal(listening, false, 'nothing filters any more');
// The root stays trusted for the next enable; the install command is harmless.
assert.equal((await ok('get_adblock_status')).ca_installed, true, 'the root stays in the store');
assert.match(await ok('install_adblock_ca'), /^Root CA installed/);
console.log('disabled: proxy gone, system proxy as before, root kept');
tool.stdin.end();
process.exit(0);
