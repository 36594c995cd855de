// Real Chromium through the running ad-block service (not the proxy on its
// own): the site's ad script is blocked; whitelisting the site lets it load
// on the next visit without a restart; taking the site off the whitelist
// blocks it again; stopping the service switches the (in-memory) system
// proxy off.
//
//   node service_e2e.mjs --harness build/.../quorvel_service_harness --origin src/adblock/proxy/testdata/origin.py
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { parseArgs, chromiumOrSkip, workspace, makeOriginCertificates, browserFlags, withBrowser } from './browser_lib.mjs';

const args = parseArgs(process.argv.slice(2));
const chromium = await chromiumOrSkip();
const { work, startWithPort } = workspace('quorvel-service-browser-');
const { ca, cert, key } = makeOriginCertificates(work);

const rules = join(work, 'rules.txt');
writeFileSync(rules, '! Title: test list\n/ads/banner.js\n');
const home = join(work, 'home');

const { port: originPort } = await startWithPort('python3', [args.origin, '--cert', cert, '--key', key]);
const { child: service, port: proxyPort } = await startWithPort(args.harness, ['--data', join(work, 'data'), '--rules', rules,
  '--upstream-ca', ca, '--install-root-home', home]);

// One command to the service, its one-line answer back.
let pending = '';
const waiting = [];
service.stdout.on('data', (chunk) => {
  pending += chunk;
  let newline;
  while ((newline = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, newline);
    pending = pending.slice(newline + 1);
    // The service's log shares the stream.
    if (!/^(OK|ERROR|STOPPED)\b/.test(line)) continue;
    const next = waiting.shift();
    if (next) next(line);
  }
});
function command(line) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no answer to "${line}"`)), 15000);
    waiting.push((answer) => {
      clearTimeout(timer);
      resolve(answer);
    });
    service.stdin.write(`${line}\n`);
  });
}

const site = `https://localhost:${originPort}`;
let visits = 0;
// Opens the page anew and reports whether its ad script ran and what the
// proxy answered for the script.
async function visit(context) {
  const page = await context.newPage();
  let script;
  page.on('response', async (response) => {
    if (new URL(response.url()).pathname === '/ads/banner.js') {
      script = { status: response.status(), body: (await response.body()).toString() };
    }
  });
  await page.goto(`${site}/site-ad?v=${++visits}`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('content').dataset.ran === 'yes', null, { timeout: 10000 });
  for (let i = 0; i < 50 && !script; ++i) await page.waitForTimeout(100);
  const ran = await page.$eval('#content', (e) => e.dataset.ad === 'loaded');
  await page.close();
  return { ran, script };
}

await withBrowser(chromium, home, browserFlags(proxyPort), async (context) => {
  const blocked = await visit(context);
  assert.ok(blocked.script, 'the ad script was answered');
  assert.equal(blocked.script.body, '', 'the ad script is the empty stub');
  assert.equal(blocked.ran, false, 'the ad did not run');

  assert.equal(await command('add localhost'), 'OK');
  const allowed = await visit(context);
  assert.ok(allowed.script, 'the ad script was answered');
  assert.match(allowed.script.body, /data-ad/, 'the origin served the ad script');
  assert.equal(allowed.ran, true, 'whitelisted: the ad ran, without a restart');

  assert.equal(await command('add not a host'), 'ERROR Invalid domain: not a host');

  assert.equal(await command('remove localhost'), 'OK');
  const again = await visit(context);
  assert.equal(again.script?.body, '', 'off the whitelist: the stub again');
  assert.equal(again.ran, false);
  console.log('running service: blocked, whitelisted without a restart, blocked again');
});

assert.equal(await command('stop'), 'STOPPED');
process.exit(0);
