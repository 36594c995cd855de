// What the browser tests share: command-line arguments, child processes
// that announce their port, the local HTTPS origin with a CA of its own,
// and headless Chromium with a fresh profile under a given home.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const SKIP = 77;
export const chromiumPath = process.env.QUORVEL_CHROMIUM || '/usr/bin/chromium';

export function parseArgs(argv) {
  return Object.fromEntries(
    argv.reduce((pairs, value, i, all) => (i % 2 ? pairs : [...pairs, [all[i].replace(/^--/, ''), all[i + 1]]]), []));
}

// playwright-core's chromium, or exits "skipped" when it or the browser is
// missing.
export async function chromiumOrSkip() {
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
  return chromium;
}

// A temporary folder and the children started into it, all removed at exit.
export function workspace(prefix) {
  const children = [];
  const work = mkdtempSync(join(tmpdir(), prefix));
  process.on('exit', () => {
    for (const child of children) child.kill('SIGTERM');
    rmSync(work, { recursive: true, force: true });
  });
  // Starts a child and resolves with it and the port of its "PORT n" line.
  function startWithPort(command, commandArgs, env = process.env) {
    return new Promise((resolve, reject) => {
      const child = spawn(command, commandArgs, { stdio: ['pipe', 'pipe', 'inherit'], env });
      children.push(child);
      let seen = '';
      const timer = setTimeout(() => reject(new Error(`${command} did not start`)), 15000);
      const onData = (chunk) => {
        seen += chunk;
        const match = /PORT (\d+)/.exec(seen);
        if (match) {
          clearTimeout(timer);
          child.stdout.off('data', onData);
          resolve({ child, port: Number(match[1]) });
        }
      };
      child.stdout.on('data', onData);
      child.on('exit', (code) => reject(new Error(`${command} exited with ${code}`)));
    });
  }
  return { work, startWithPort };
}

function openssl(...opensslArgs) {
  execFileSync('openssl', opensslArgs, { stdio: 'ignore' });
}

// The origin's own CA and its certificate for localhost, in `work`.
export function makeOriginCertificates(work) {
  const ca = join(work, 'origin-ca.pem');
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', join(work, 'origin-ca-key.pem'),
    '-out', ca, '-days', '2', '-subj', '/CN=Origin Test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  writeFileSync(join(work, 'site.ext'), 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', join(work, 'site-key.pem'),
    '-out', join(work, 'site.csr'), '-subj', '/CN=localhost');
  openssl('x509', '-req', '-in', join(work, 'site.csr'), '-CA', ca, '-CAkey', join(work, 'origin-ca-key.pem'), '-CAcreateserial',
    '-out', join(work, 'site.pem'), '-days', '2', '-extfile', join(work, 'site.ext'));
  return { ca, cert: join(work, 'site.pem'), key: join(work, 'site-key.pem') };
}

export function browserFlags(proxyPort) {
  return ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--proxy-server=127.0.0.1:${proxyPort}`,
    // Chromium sends loopback hosts past any proxy unless told otherwise.
    '--proxy-bypass-list=<-loopback>'];
}

// Runs `body` with a headless Chromium whose profile and NSS database live
// under `home`.
export async function withBrowser(chromium, home, flags, body) {
  const context = await chromium.launchPersistentContext(join(home, 'profile'), {
    executablePath: chromiumPath, headless: true, args: flags, env: { ...process.env, HOME: home },
  });
  try {
    return await body(context);
  } finally {
    await context.close();
  }
}
