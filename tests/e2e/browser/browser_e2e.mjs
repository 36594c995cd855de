// Real Chromium through the ad-block proxy. A local HTTPS origin serves a
// page that pulls an ad script, a tracker pixel and a normal script; the
// proxy runs with a small filter list and its root in a fresh NSS database.
// Checks: ad and tracker get the proxy's stubs, the page carries the
// element-hiding style and the WebRTC shield and the targeted element is
// hidden, the normal script runs, a WebSocket echo works, the shield drops
// STUN servers; and a browser without our root refuses the page.
//
//   node browser_e2e.mjs --harness build/.../quorvel_proxy_harness --origin src/adblock/proxy/testdata/origin.py
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const SKIP = 77;
const here = dirname(fileURLToPath(import.meta.url));
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, value, i, all) => (i % 2 ? pairs : [...pairs, [all[i].replace(/^--/, ''), all[i + 1]]]), []));
const chromiumPath = process.env.QUORVEL_CHROMIUM || '/usr/bin/chromium';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log('skipped: playwright-core is not installed (npm ci in tests/e2e/browser)');
  process.exit(SKIP);
}
if (!existsSync(chromiumPath)) {
  console.log(`skipped: ${chromiumPath} is missing`);
  process.exit(SKIP);
}

const children = [];
const work = mkdtempSync(join(tmpdir(), 'quorvel-browser-'));
function cleanup() {
  for (const child of children) child.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
process.on('exit', cleanup);

// Starts a child and resolves with the port of its "PORT n" line.
function startWithPort(command, commandArgs, env = process.env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, commandArgs, { stdio: ['pipe', 'pipe', 'inherit'], env });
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

function openssl(...opensslArgs) {
  execFileSync('openssl', opensslArgs, { stdio: 'ignore' });
}

// The origin's own CA and its certificate for localhost.
const ca = join(work, 'origin-ca.pem');
openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', join(work, 'origin-ca-key.pem'),
  '-out', ca, '-days', '2', '-subj', '/CN=Origin Test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
writeFileSync(join(work, 'site.ext'), 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', join(work, 'site-key.pem'),
  '-out', join(work, 'site.csr'), '-subj', '/CN=localhost');
openssl('x509', '-req', '-in', join(work, 'site.csr'), '-CA', ca, '-CAkey', join(work, 'origin-ca-key.pem'), '-CAcreateserial',
  '-out', join(work, 'site.pem'), '-days', '2', '-extfile', join(work, 'site.ext'));

const rules = join(work, 'rules.txt');
writeFileSync(rules, '||ads.test^\n||track.test^\nlocalhost##.ad-banner\n');
const trustedHome = join(work, 'home-trusted');
const bareHome = join(work, 'home-bare');

const originPort = await startWithPort('python3', [args.origin, '--cert', join(work, 'site.pem'), '--key', join(work, 'site-key.pem')]);
const proxyPort = await startWithPort(args.harness, ['--data', join(work, 'data'), '--rules', rules, '--upstream-ca', ca,
  '--install-root-home', trustedHome]);

const flags = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', `--proxy-server=127.0.0.1:${proxyPort}`,
  // Chromium sends loopback hosts past any proxy unless told otherwise.
  '--proxy-bypass-list=<-loopback>'];

async function withBrowser(home, body) {
  const context = await chromium.launchPersistentContext(join(home, 'profile'), {
    executablePath: chromiumPath, headless: true, args: flags, env: { ...process.env, HOME: home },
  });
  try {
    return await body(context);
  } finally {
    await context.close();
  }
}

const site = `https://localhost:${originPort}`;
await withBrowser(trustedHome, async (context) => {
  const page = await context.newPage();
  const responses = new Map();
  page.on('response', async (response) => {
    const url = response.url();
    if (url.includes('ads.test') || url.includes('track.test')) {
      responses.set(new URL(url).pathname, { status: response.status(), type: response.headers()['content-type'], body: await response.body() });
    }
  });
  await page.goto(`${site}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('content').dataset.ran === 'yes', null, { timeout: 10000 });

  assert.equal(await page.locator('style#quorvel-cosmetic').count(), 1, 'element-hiding style injected');
  assert.equal(await page.locator('script#quorvel-webrtc-shield').count(), 1, 'WebRTC shield injected');
  assert.equal(await page.$eval('#banner', (e) => getComputedStyle(e).display), 'none', 'ad banner hidden');
  assert.notEqual(await page.$eval('#content', (e) => getComputedStyle(e).display), 'none');

  for (let i = 0; i < 50 && responses.size < 2; ++i) await page.waitForTimeout(100);
  const ad = responses.get('/ad.js');
  assert.ok(ad, 'the ad script was answered');
  assert.equal(ad.status, 200);
  assert.equal(ad.type, 'application/javascript');
  assert.equal(ad.body.length, 0, 'the ad script is the empty stub');
  const pixel = responses.get('/pixel.gif');
  assert.ok(pixel, 'the tracker pixel was answered');
  assert.equal(pixel.type, 'image/gif');
  assert.equal(pixel.body.length, 43, 'the tracker pixel is the 1x1 stub');

  const echoed = await page.evaluate((url) => new Promise((resolve, reject) => {
    const socket = new WebSocket(url);
    socket.onopen = () => socket.send('ping through the proxy');
    socket.onmessage = (event) => { resolve(event.data); socket.close(); };
    socket.onerror = () => reject(new Error('websocket failed'));
  }), `wss://localhost:${originPort}/ws`);
  assert.equal(echoed, 'ping through the proxy');

  const servers = await page.evaluate(() => {
    const connection = new RTCPeerConnection({ iceServers: [{ urls: ['stun:stun.example:3478', 'turn:turn.example'] },
      { urls: 'turn:relay.example', username: 'u', credential: 'c' }, { urls: 'STUN:upper.example' }] });
    const kept = connection.getConfiguration().iceServers.map((s) => [].concat(s.urls).join(' '));
    connection.close();
    return kept;
  });
  // The shield compares "stun:" exactly, so the capitalised entry stays (the
  // browser reports its URL in lower case).
  assert.deepEqual(servers, ['turn:relay.example', 'stun:upper.example'], 'STUN servers removed, TURN kept');
  console.log('trusted browser: stubs, injection, hidden banner, script, WebSocket and shield all as expected');
});

await withBrowser(bareHome, async (context) => {
  const page = await context.newPage();
  await assert.rejects(page.goto(`${site}/`), /ERR_CERT_AUTHORITY_INVALID/, 'without our root the page fails');
  console.log('browser without the root: certificate error as expected');
});
process.exit(0);
