// The proxy against servers nobody here wrote: Debian's nginx (gzip on the
// fly), Debian's httpbin under gunicorn, and a small Node.js server that
// streams in several writes with pauses. Every row of the table is asked
// once directly and once through the running ad-block service's proxy,
// plain and intercepted (HTTPS through the proxy's root), and the answers
// must agree: status, the headers that must pass, the decoded bytes (an
// HTML page: its text whole, the injection aside). A fault named in a row
// shows as that row failing. Clients: curl, a raw socket for what curl
// cannot do (a HEAD answer followed by a second request on the same
// connection, a client that half-closes), and Chromium for a page with a
// streamed script, a streamed JSON answer and a WebSocket.
//
// Runs inside a network namespace of its own (differential.py); nothing
// listens outside it.
//
//   node differential.mjs --harness quorvel_service_harness
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import net from 'node:net';
import tls from 'node:tls';
import { workspace, makeOriginCertificates, chromiumPath, browserFlags } from '../browser/browser_lib.mjs';
import { runNameLookupRows } from './name_lookups.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const args = Object.fromEntries(process.argv.slice(2).reduce((p, v, i, a) => (i % 2 ? p : [...p, [a[i].slice(2), a[i + 1]]]), []));
const only = args.only ? new RegExp(args.only) : null;
const { work, startWithPort } = workspace('quorvel-differential-');
const { ca, cert, key } = makeOriginCertificates(work);
const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/_proxy$/i.test(k)));

// --- the servers ---------------------------------------------------------
const www = join(work, 'www', 'static');
mkdirSync(www, { recursive: true });
const text20k = Buffer.alloc(20000);
for (let i = 0; i < text20k.length; ++i) text20k[i] = 97 + (i % 26);
writeFileSync(join(www, 'text-20k.txt'), text20k);
writeFileSync(join(www, 'app.js'), `// a script nginx compresses on the fly\n${'window.values = [1,2,3];\n'.repeat(2000)}`);
writeFileSync(join(www, 'data.json'), JSON.stringify({ items: Array.from({ length: 2000 }, (_, i) => ({ i, name: `item ${i}` })) }));
const html = (body) => `<!doctype html>\n<html><head><title>page</title></head>\n<body>\n${body}\n</body></html>\n`;
writeFileSync(join(www, 'page.html'), html(`<div class="ad">an ad</div>\n<p>${'text '.repeat(5000)}</p>`));
// A large page the proxy rewrites, for a reader slower than the idle limit.
const bigPage = html(`<p>${'0123456789abcdef'.repeat(3 * 65536)}</p>`);
writeFileSync(join(www, 'big.html'), bigPage);

const nginxConf = join(work, 'nginx.conf');
writeFileSync(nginxConf, `
daemon off;
master_process off;
user root;
worker_processes 1;
pid ${work}/nginx.pid;
error_log ${work}/nginx-error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${work}/nginx-body;
  proxy_temp_path ${work}/nginx-proxy;
  fastcgi_temp_path ${work}/nginx-fastcgi;
  uwsgi_temp_path ${work}/nginx-uwsgi;
  scgi_temp_path ${work}/nginx-scgi;
  types { text/html html; application/javascript js; application/json json; text/plain txt; }
  gzip on;
  gzip_min_length 1;
  gzip_comp_level 1;
  # HTTP/1.0 clients get it gzipped too (ended by the close), so that the
  # proxy's answer to them, chunked by nginx on the 1.1 upstream, has a
  # direct twin.
  gzip_http_version 1.0;
  gzip_types application/javascript application/json text/plain;
  if_modified_since before;
  server {
    listen 127.0.0.1:8080;
    listen 127.0.0.1:8443 ssl;
    ssl_certificate ${cert};
    ssl_certificate_key ${key};
    root ${work}/www;
    location = /empty { return 204; }
    location = /moved { return 301 /static/text-20k.txt; }
  }
}
`);
const children = [];
function daemon(command, commandArgs, out = 'ignore') {
  const child = spawn(command, commandArgs, { stdio: ['ignore', out, 'pipe'], env });
  let errors = '';
  child.stderr.on('data', (d) => { errors += d; });
  child.on('exit', (code) => { if (code && !stopping) console.log(`${command} exited ${code}: ${errors}`); });
  children.push(child);
  return child;
}
let stopping = false;
process.on('exit', () => { stopping = true; for (const c of children) c.kill('SIGTERM'); });
daemon('/usr/sbin/nginx', ['-c', nginxConf, '-p', work]);
const gunicorn = ['--worker-class', 'gthread', '--threads', '8', '--keep-alive', '30', 'httpbin:app'];
daemon('/usr/bin/gunicorn', ['-b', '127.0.0.1:8000', ...gunicorn]);
daemon('/usr/bin/gunicorn', ['-b', '127.0.0.1:8001', '--certfile', cert, '--keyfile', key, ...gunicorn]);
const streamChild = daemon(process.execPath, [join(here, 'stream_server.mjs'), '--cert', cert, '--key', key], 'pipe');
const [streamPlain, streamTls] = await new Promise((resolve, reject) => {
  let seen = '';
  const timer = setTimeout(() => reject(new Error('the stream server did not start')), 15000);
  streamChild.stdout.on('data', (d) => {
    seen += d;
    const match = /PORT (\d+) (\d+)/.exec(seen);
    if (match) { clearTimeout(timer); resolve([Number(match[1]), Number(match[2])]); }
  });
});

const rules = join(work, 'rules.txt');
writeFileSync(rules, '! Title: differential\n/ads/banner.js\n/ads/pixel.gif\n##.ad\n');
const home = join(work, 'home');
const proxy = await startWithPort(args.harness, ['--data', join(work, 'data'), '--rules', rules, '--upstream-ca', ca,
  '--install-root-home', home], env);
// The same service with a short idle limit, for the slow reader: a page
// written in one write under one limit is cut there, one written in pieces
// is not.
// 5 s: a piece of the page takes a third of a second at the reader's pace,
// so only a reader stalled for seconds (a starved machine) could miss it.
const shortIdle = 5;
const slowProxy = await startWithPort(args.harness, ['--data', join(work, 'data-slow'), '--rules', rules, '--upstream-ca', ca,
  '--idle-timeout', String(shortIdle), '--install-root-home', join(work, 'home-slow')], env);
const proxyRoot = join(work, 'data', 'adblock', 'rootCA.pem');
// The proxy's log from here on (the name lookup rows read its failures).
let proxyLog = '';
proxy.child.stdout.on('data', (d) => { proxyLog += d; });
const slowRoot = join(work, 'data-slow', 'adblock', 'rootCA.pem');

async function waitForPort(port, tries = 100) {
  for (let i = 0; i < tries; ++i) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`nothing listens on ${port}`);
}
for (const port of [8080, 8443, 8000, 8001]) await waitForPort(port);

const servers = {
  nginx: { http: 8080, https: 8443 },
  httpbin: { http: 8000, https: 8001 },
  stream: { http: streamPlain, https: streamTls },
};

// --- curl ------------------------------------------------------------------
function curl(curlArgs, { input, pieces, via } = {}) {
  return new Promise((resolve) => {
    const tag = Math.random().toString(36).slice(2);
    const headerFile = join(work, `h-${tag}`), bodyFile = join(work, `b-${tag}`);
    const full = ['-s', '-S', '-D', headerFile, '-o', bodyFile, '-w', '%{time_total}', '--max-time', '40', ...curlArgs];
    if (via) full.push('-x', `http://127.0.0.1:${via.port}`, '--cacert', via.root);
    else full.push('--cacert', ca);
    const child = spawn('curl', full, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '', err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    // A curl that gave up stops reading its upload.
    child.stdin.on('error', () => {});
    child.on('exit', (code) => {
      const headers = existsSync(headerFile) ? readFileSync(headerFile, 'latin1') : '';
      const body = existsSync(bodyFile) ? readFileSync(bodyFile) : Buffer.alloc(0);
      resolve({ code, err: err.trim(), time: Number(out), ...parseHeaderDump(headers), body });
    });
    (async () => {
      if (pieces) {
        for (const piece of pieces) {
          child.stdin.write(piece);
          await new Promise((r) => setTimeout(r, 50));
        }
      } else if (input) child.stdin.write(input);
      child.stdin.end();
    })();
  });
}

// Every status line in the dump (interim ones too), the final head's
// fields, and the trailer fields curl adds after the body.
function parseHeaderDump(dump) {
  const heads = dump.split(/\r\n\r\n/).filter((h) => h.trim());
  const statuses = [];
  let fields = {};
  const trailers = {};
  for (const h of heads) {
    const lines = h.split('\r\n').filter(Boolean);
    // The proxy's answer to curl's CONNECT is not the origin's.
    if (/^HTTP\/\S+ 200 Connection established/i.test(lines[0])) continue;
    if (/^HTTP\//.test(lines[0])) {
      statuses.push(Number(lines[0].split(' ')[1]));
      fields = {};
      for (const l of lines.slice(1)) fields[l.slice(0, l.indexOf(':')).toLowerCase()] = l.slice(l.indexOf(':') + 1).trim();
    } else {
      for (const l of lines) trailers[l.slice(0, l.indexOf(':')).toLowerCase()] = l.slice(l.indexOf(':') + 1).trim();
    }
  }
  return { statuses, status: statuses.at(-1), fields, trailers };
}

const stripInjection = (text) => text
  .replace(/\n<style id="quorvel-cosmetic">[\s\S]*?<\/style>\n/, '')
  .replace(/\n<script id="quorvel-webrtc-shield">[\s\S]*?<\/script>\n/, '')
  .replace(/\n<script id="quorvel-scriptlet">[\s\S]*?<\/script>\n/, '');
// httpbin echoes the request's headers and address, which are not the answer.
const echoed = (body) => {
  const drop = (o) => { delete o.headers; delete o.origin; return o; };
  const text = body.toString();
  try { return JSON.stringify(drop(JSON.parse(text))); } catch { /* lines */ }
  return text.split('\n').filter(Boolean).map((l) => JSON.stringify(drop(JSON.parse(l)))).join('\n');
};

const upload = Buffer.from('upload-'.repeat(300000 / 7 + 1).slice(0, 300000));
const kilobytes = Array.from({ length: 20 }, (_, i) => Buffer.from(String(i % 10).repeat(1024)));
const uploadFile = join(work, 'upload.txt');
writeFileSync(uploadFile, upload);
// An upload an origin refuses at its head: large enough that it cannot sit
// in the socket buffers before the refusal is read.
const bigUploadFile = join(work, 'upload-5m.bin');
writeFileSync(bigUploadFile, Buffer.alloc(5 * 1024 * 1024, 0x61));
const refuseUpload = ['-H', 'Content-Type: application/octet-stream', '--data-binary', `@${bigUploadFile}`];

// The table. `kind`: how the bytes compare (bytes, html: the text whole
// with the injection aside, echo: httpbin's answer without its echo of the
// request). `pass`: headers that must come through as the origin sent
// them. `fault`: the answer cannot be relayed; the proxy must not make it
// look complete. `absent`: fields the proxied answer must not carry (a
// chunked coding to an HTTP/1.0 client, a length beside chunked).
// `proxiedStatuses`: what the proxy must answer where the origin itself is
// wrong for the client (it sends a 103 to HTTP/1.0). `refused`: the origin
// refuses the upload at its head and closes; the proxied answer must be
// that refusal (direct, curl may lose it to the origin's reset).
// `endsWithin`: seconds the proxied answer may take to end.
const rows = [
  { name: 'nginx: a length answer', server: 'nginx', path: '/static/text-20k.txt', pass: ['content-type', 'content-length', 'etag', 'last-modified'] },
  { name: 'nginx: a script gzipped on the fly (chunked)', server: 'nginx', path: '/static/app.js', curl: ['--compressed'], pass: ['content-type', 'content-encoding', 'transfer-encoding'] },
  { name: 'nginx: JSON gzipped on the fly (chunked)', server: 'nginx', path: '/static/data.json', curl: ['--compressed'], pass: ['content-type', 'content-encoding'] },
  { name: 'nginx: a range', server: 'nginx', path: '/static/text-20k.txt', curl: ['-r', '100-1099'], pass: ['content-range', 'content-length'] },
  { name: 'nginx: a redirect', server: 'nginx', path: '/moved', kind: 'html', pass: ['location'] },
  { name: 'nginx: 204', server: 'nginx', path: '/empty', pass: [] },
  { name: 'nginx: 304', server: 'nginx', path: '/static/text-20k.txt', curl: ['-z', 'Jan 1 2100'], pass: ['etag'] },
  { name: 'nginx: a rewritten page', server: 'nginx', path: '/static/page.html', kind: 'html', rewritten: true, pass: ['content-type'] },
  { name: 'nginx: a rewritten page gzipped on the fly (chunked)', server: 'nginx', path: '/static/page.html', curl: ['--compressed'], kind: 'html', rewritten: true, pass: ['content-type', 'content-encoding'] },
  { name: 'httpbin: a chunked upload (curl -T -)', server: 'httpbin', path: '/put', curl: ['-T', '-'], input: upload, kind: 'echo' },
  { name: 'httpbin: 20 x 1 kB chunked, 50 ms apart', server: 'httpbin', path: '/put', curl: ['-T', '-'], pieces: kilobytes, kind: 'echo' },
  { name: 'httpbin: Expect: 100-continue upload', server: 'httpbin', path: '/post', curl: ['-H', 'Expect: 100-continue', '--expect100-timeout', '10', '-H', 'Content-Type: text/plain', '--data-binary', `@${uploadFile}`], kind: 'echo', quick: true },
  { name: 'httpbin: PUT with a body', server: 'httpbin', path: '/put', curl: ['-X', 'PUT', '-H', 'Content-Type: text/plain', '--data-binary', 'put body'], kind: 'echo' },
  { name: 'httpbin: PATCH with a body', server: 'httpbin', path: '/patch', curl: ['-X', 'PATCH', '-H', 'Content-Type: text/plain', '--data-binary', 'patch body'], kind: 'echo' },
  { name: 'httpbin: DELETE with a body', server: 'httpbin', path: '/delete', curl: ['-X', 'DELETE', '-H', 'Content-Type: text/plain', '--data-binary', 'delete body'], kind: 'echo' },
  { name: 'httpbin: gzip', server: 'httpbin', path: '/gzip', curl: ['--compressed'], kind: 'echo', pass: ['content-encoding'] },
  { name: 'httpbin: deflate', server: 'httpbin', path: '/deflate', curl: ['--compressed'], kind: 'echo', pass: ['content-encoding'] },
  { name: 'httpbin: brotli', server: 'httpbin', path: '/brotli', curl: ['--compressed'], kind: 'echo', pass: ['content-encoding'] },
  { name: 'httpbin: a streamed answer', server: 'httpbin', path: '/stream/20', kind: 'echo' },
  { name: 'httpbin: a redirect', server: 'httpbin', path: '/redirect-to?url=/get&status_code=307', kind: 'html', pass: ['location'] },
  { name: 'stream: 20,000 bytes chunked', server: 'stream', path: '/chunked?size=20000&piece=1000', pass: ['transfer-encoding'] },
  { name: 'stream: 1-byte chunks', server: 'stream', path: '/chunked?size=2000&piece=1' },
  { name: 'stream: 1 MB chunks', server: 'stream', path: '/chunked?size=3000000&piece=1048576' },
  { name: 'stream: chunks 5 ms apart', server: 'stream', path: '/chunked?size=20000&piece=500&pause=5' },
  { name: 'stream: size lines apart from their data', server: 'stream', path: '/apart' },
  { name: 'stream: trailers', server: 'stream', path: '/trailers', trailers: ['x-checksum'] },
  { name: 'stream: a length-less answer ended by the close', server: 'stream', path: '/close?size=50000' },
  { name: 'stream: an event stream with pauses', server: 'stream', path: '/events', pass: ['content-type', 'cache-control'] },
  { name: 'stream: brotli, chunked', server: 'stream', path: '/brotli', curl: ['--compressed'], pass: ['content-encoding'] },
  { name: 'stream: JSON in three writes', server: 'stream', path: '/json-stream' },
  { name: 'stream: a held page that stalls, then size lines apart', server: 'stream', path: '/held-stall?stall=3600', kind: 'html' },
  { name: 'stream: Content-Length beside chunked: the chunked coding wins', server: 'stream', path: '/both-lengths', absent: ['content-length'] },
  { name: 'stream: 103 Early Hints before the answer', server: 'stream', path: '/early-hints', pass: ['content-length'] },
  { name: 'stream: no 103 to an HTTP/1.0 client (curl -0)', server: 'stream', path: '/early-hints', curl: ['-0'], proxiedStatuses: [200] },
  { name: 'stream: a close-delimited answer ends at the origin\'s close', server: 'stream', path: '/close?size=1000', endsWithin: 5 },
  { name: 'stream: chunked to an HTTP/1.0 client (curl -0): decoded, ended by the close', server: 'stream', path: '/chunked?size=20000&piece=1000', curl: ['-0'], absent: ['transfer-encoding'] },
  { name: 'nginx: gzipped on the fly to an HTTP/1.0 client (curl -0)', server: 'nginx', path: '/static/app.js', curl: ['-0', '--compressed'], absent: ['transfer-encoding'], pass: ['content-encoding'] },
  { name: 'httpbin: a streamed answer to an HTTP/1.0 client (curl -0)', server: 'httpbin', path: '/stream/20', curl: ['-0'], kind: 'echo', absent: ['transfer-encoding'] },
  { name: 'stream: an upload refused at its head (413), then a close', server: 'stream', path: '/refuse', curl: ['-H', 'Expect:', ...refuseUpload], refused: 413 },
  { name: 'stream: an upload that expects a 100 refused at its head (413)', server: 'stream', path: '/refuse', curl: ['-H', 'Expect: 100-continue', '--expect100-timeout', '10', ...refuseUpload], refused: 413, endsWithin: 5 },
  { name: 'stream: a broken first chunk', server: 'stream', path: '/bad-first', fault: true },
  { name: 'stream: a broken chunk after data', server: 'stream', path: '/bad-later', fault: true },
];

const failures = [];
const failedRuns = new Map();  // row name -> the schemes it failed in
function check(row, scheme, condition, message) {
  if (condition) return;
  failures.push(`${row.name} [${scheme}]: ${message}`);
  if (!failedRuns.has(row.name)) failedRuns.set(row.name, new Set());
  failedRuns.get(row.name).add(scheme);
}

async function runRow(row, scheme) {
  const url = `${scheme}://localhost:${servers[row.server][scheme]}${row.path}`;
  const options = { input: row.input, pieces: row.pieces };
  const direct = await curl([...(row.curl || []), url], options);
  const proxied = await curl([...(row.curl || []), url], { ...options, via: { port: proxy.port, root: proxyRoot } });
  if (row.fault) {
    // Directly curl sees the broken framing; through the proxy it must see
    // a 502 or a cut connection, never a complete-looking answer.
    check(row, scheme, direct.code !== 0, `direct curl took it for whole (${direct.code})`);
    const cut = proxied.code !== 0;
    check(row, scheme, cut || proxied.status === 502, `through the proxy: curl ${proxied.code}, status ${proxied.status}`);
    return;
  }
  if (row.refused) {
    check(row, scheme, direct.status === row.refused || direct.code !== 0, `direct: status ${direct.status}, curl ${direct.code}`);
    check(row, scheme, proxied.status === row.refused, `through the proxy: status ${proxied.status}, curl ${proxied.code}: ${proxied.err}`);
    check(row, scheme, proxied.body.toString() === 'the upload is too large\n', `through the proxy: body "${proxied.body.toString().slice(0, 80)}"`);
    if (row.endsWithin) check(row, scheme, proxied.time < row.endsWithin, `took ${proxied.time} s through the proxy (${direct.time} s direct)`);
    return;
  }
  check(row, scheme, direct.code === 0, `direct curl failed: ${direct.err}`);
  check(row, scheme, proxied.code === 0, `curl through the proxy failed (${proxied.code}): ${proxied.err}`);
  const wantStatuses = row.proxiedStatuses || direct.statuses;
  check(row, scheme, JSON.stringify(wantStatuses) === JSON.stringify(proxied.statuses),
    `statuses ${JSON.stringify(direct.statuses)} direct, ${JSON.stringify(proxied.statuses)} proxied`);
  for (const name of row.absent || [])
    check(row, scheme, proxied.fields[name] === undefined, `${name}: "${proxied.fields[name]}" proxied (direct: "${direct.fields[name]}")`);
  for (const name of row.pass || []) {
    if (direct.fields[name] === undefined) continue;
    check(row, scheme, direct.fields[name] === proxied.fields[name], `${name}: "${direct.fields[name]}" direct, "${proxied.fields[name]}" proxied`);
  }
  for (const name of row.trailers || [])
    check(row, scheme, direct.trailers[name] !== undefined && direct.trailers[name] === proxied.trailers[name],
      `trailer ${name}: "${direct.trailers[name]}" direct, "${proxied.trailers[name]}" proxied`);
  const kind = row.kind || 'bytes';
  if (kind === 'html') {
    const d = direct.body.toString(), p = proxied.body.toString();
    check(row, scheme, d === stripInjection(p), `page text differs: ${d.length} bytes direct, ${p.length} proxied (${stripInjection(p).length} without the injection)`);
    if (row.rewritten) check(row, scheme, p.includes('quorvel-cosmetic'), 'the page was not rewritten');
  } else if (kind === 'echo') {
    let same = false, detail = '';
    try {
      same = echoed(direct.body) === echoed(proxied.body);
      if (!same) detail = `${echoed(direct.body).slice(0, 80)} / ${echoed(proxied.body).slice(0, 80)}`;
    } catch (e) { detail = `not JSON: ${proxied.body.toString().slice(0, 80)}`; }
    check(row, scheme, same, `the origin's answer differs: ${detail}`);
  } else {
    check(row, scheme, direct.body.equals(proxied.body), `bytes differ: ${direct.body.length} direct, ${proxied.body.length} proxied`);
  }
  // curl waits 10 s (its option) for a 100 that does not come before it
  // sends: a proxy that keeps the 100 back takes at least that, one that
  // passes it on takes as long as the exchange, even on a busy machine.
  if (row.quick) check(row, scheme, proxied.time < 5, `took ${proxied.time} s through the proxy (${direct.time} s direct)`);
  // A proxy that keeps the browser's connection after an answer that its
  // origin ended by closing leaves the client waiting for an end that only
  // the proxy's idle limit brings (20 s and more); the origin's close comes
  // at once.
  if (row.endsWithin) check(row, scheme, proxied.time < row.endsWithin, `took ${proxied.time} s through the proxy (${direct.time} s direct)`);
}

// --- a raw client: what curl cannot do -----------------------------------
// Sends `requests` on one connection, one after the other, each answer read
// by its framing; `halfClose`: the client ends its side after the last.
// `rate`: bytes a second the client reads at, steadily (it stops reading
// between pieces, so the proxy's writes wait on it).
async function rawExchange({ scheme, port, via, requests, halfClose, rate, version = '1.1', keepAlive }) {
  let socket;
  const origin = `localhost:${port}`;
  if (via && scheme === 'https') {
    const tunnel = net.connect(via.port, '127.0.0.1');
    await new Promise((r, j) => { tunnel.once('connect', r); tunnel.once('error', j); });
    tunnel.write(`CONNECT ${origin} HTTP/1.1\r\nHost: ${origin}\r\n\r\n`);
    await new Promise((r) => tunnel.once('data', r));
    socket = tls.connect({ socket: tunnel, servername: 'localhost', ca: readFileSync(via.root), ALPNProtocols: ['http/1.1'] });
    await new Promise((r, j) => { socket.once('secureConnect', r); socket.once('error', j); });
  } else if (scheme === 'https') {
    socket = tls.connect({ port, host: '127.0.0.1', servername: 'localhost', ca: readFileSync(ca), ALPNProtocols: ['http/1.1'] });
    await new Promise((r, j) => { socket.once('secureConnect', r); socket.once('error', j); });
  } else {
    socket = net.connect(via ? via.port : port, '127.0.0.1');
    await new Promise((r, j) => { socket.once('connect', r); socket.once('error', j); });
  }
  let buffer = Buffer.alloc(0), ended = false, wake = null;
  socket.on('data', (d) => {
    buffer = Buffer.concat([buffer, d]);
    wake?.();
    if (rate) {
      socket.pause();
      setTimeout(() => socket.resume(), (d.length / rate) * 1000);
    }
  });
  socket.on('end', () => { ended = true; wake?.(); });
  socket.on('close', () => { ended = true; wake?.(); });
  socket.on('error', () => { ended = true; wake?.(); });
  const more = () => new Promise((r) => { wake = r; setTimeout(r, 20000); });
  const take = async (n) => { while (buffer.length < n && !ended) await more(); const out = buffer.subarray(0, n); buffer = buffer.subarray(n); return out; };
  const line = async () => { for (;;) { const at = buffer.indexOf('\r\n'); if (at >= 0) return (await take(at + 2)).toString().slice(0, -2); if (ended) return null; await more(); } };
  const answers = [];
  for (const [i, [method, path, extra = '', requestBody = '']] of requests.entries()) {
    const target = via && scheme === 'http' ? `http://${origin}${path}` : path;
    const sentAt = Date.now();
    let firstBody;
    const connection = keepAlive ? 'Connection: keep-alive\r\n' : '';
    socket.write(`${method} ${target} HTTP/${version}\r\nHost: ${origin}\r\n${connection}${extra}\r\n${requestBody}`);
    if (halfClose && i === requests.length - 1) socket.end();
    const status = await line();
    if (status === null) { answers.push({ status: 'nothing' }); break; }
    const fields = {};
    for (let l = await line(); l; l = await line()) fields[l.slice(0, l.indexOf(':')).toLowerCase()] = l.slice(l.indexOf(':') + 1).trim();
    let body = Buffer.alloc(0);
    const trailers = [];
    if (method !== 'HEAD') {
      if (/chunked/i.test(fields['transfer-encoding'] || '')) {
        for (;;) {
          const size = parseInt((await line()) ?? '0', 16);
          if (!size) { for (let t = await line(); t; t = await line()) trailers.push(t); break; }
          body = Buffer.concat([body, await take(size)]);
          firstBody ??= (Date.now() - sentAt) / 1000;
          await line();
        }
      } else if (fields['content-length'] !== undefined) {
        body = await take(Number(fields['content-length']));
      } else {
        while (!ended) await more();
        body = buffer;
        buffer = Buffer.alloc(0);
      }
    }
    answers.push({ status, fields, body: body.toString(), firstBody, trailers });
  }
  // Whether the connection ended after the last answer (within a bound).
  if (!ended) await Promise.race([new Promise((r) => { wake = r; }), new Promise((r) => setTimeout(r, 10000))]);
  answers.ended = ended && buffer.length === 0;
  socket.destroy();
  return answers;
}

const rawRows = [
  { name: 'HEAD of a chunked answer, then a second request on the connection', server: 'stream',
    requests: [['HEAD', '/chunked?size=20000&piece=1000'], ['GET', '/chunked?size=300&piece=100']] },
  { name: 'HEAD of a length answer, then a second request on the connection', server: 'nginx',
    requests: [['HEAD', '/static/text-20k.txt'], ['GET', '/static/text-20k.txt']] },
  // The proxy's own stub: no body after the head of a HEAD, or the second
  // answer starts with its bytes. Only the second answer is the origin's.
  { name: 'HEAD of a blocked image, then a second request on the connection', server: 'nginx', blocked: true,
    requests: [['HEAD', '/ads/pixel.gif'], ['GET', '/static/text-20k.txt']] },
  { name: 'an HTTP/1.0 client of a chunked origin: decoded, ended by the close', server: 'stream', version: '1.0',
    requests: [['GET', '/chunked?size=3000&piece=100']], absent: ['transfer-encoding'], ends: true },
  { name: 'an HTTP/1.0 keep-alive client: two answers on one connection, each saying keep-alive', server: 'nginx',
    version: '1.0', keepAlive: true, same: ['connection'],
    requests: [['GET', '/static/text-20k.txt'], ['GET', '/static/text-20k.txt']] },
  { name: 'malformed trailers: only the well-formed ones a trailer may carry pass', server: 'stream',
    requests: [['GET', '/bad-trailers']], trailers: ['X-Checksum: 42', 'X-Late: yes'] },
  { name: 'a request with two different Content-Lengths gets a 400, then the close', server: 'nginx', statusOnly: true, ends: true,
    requests: [['POST', '/static/text-20k.txt', 'Content-Length: 3\r\nContent-Length: 4\r\n', 'abcd']] },
  { name: 'a request with a Content-Length beside chunked gets a 400, then the close', server: 'nginx', statusOnly: true, ends: true,
    requests: [['POST', '/static/text-20k.txt', 'Content-Length: 4\r\nTransfer-Encoding: chunked\r\n', '4\r\nabcd\r\n0\r\n\r\n']] },
  { name: 'a half-closed client and a held page whose origin thinks 2 s', server: 'stream', halfClose: true, kind: 'html',
    requests: [['GET', '/held-think?think=2000']] },
  // The hold is 3 s without a byte: the page goes on unrewritten about 3 s
  // after its first piece (0.1 s), not up to 3 s later still. A hold that
  // does not run from the last byte lets it go at 6 s at the soonest, and
  // the origin's rest comes at 6.1 s; a busy machine only makes either
  // later, so the bound stays below both and leaves the hold room.
  { name: 'a held page that stalls after its first piece goes on 3 s after it', server: 'stream', kind: 'html',
    requests: [['GET', '/held-trickle']], firstBodyWithin: 5.7 },
];

async function runRawRow(row, scheme) {
  const port = servers[row.server][scheme];
  const options = { requests: row.requests, halfClose: row.halfClose, version: row.version, keepAlive: row.keepAlive };
  const direct = await rawExchange({ scheme, port, ...options });
  const proxied = await rawExchange({ scheme, port, via: { port: proxy.port, root: proxyRoot }, ...options });
  check(row, scheme, direct.length === row.requests.length, `direct: ${direct.length} answers`);
  check(row, scheme, proxied.length === direct.length, `${proxied.length} answers through the proxy, ${direct.length} direct`);
  if (row.blocked) {
    // The first answer is the proxy's stub, the rest the origin's.
    check(row, scheme, proxied[0]?.status === 'HTTP/1.1 200 OK', `the stub's status "${proxied[0]?.status}"`);
    direct.shift();
    proxied.shift();
  }
  if (row.ends) check(row, scheme, proxied.ended, 'through the proxy the connection stayed open after the answer');
  for (let i = 0; i < Math.min(direct.length, proxied.length); ++i) {
    for (const name of row.absent || [])
      check(row, scheme, proxied[i].fields?.[name] === undefined, `answer ${i + 1}: ${name} "${proxied[i].fields?.[name]}" proxied`);
    for (const name of row.same || [])
      check(row, scheme, direct[i].fields?.[name] === proxied[i].fields?.[name],
        `answer ${i + 1}: ${name} "${direct[i].fields?.[name]}" direct, "${proxied[i].fields?.[name]}" proxied`);
    if (row.trailers)
      check(row, scheme, JSON.stringify(proxied[i].trailers) === JSON.stringify(row.trailers),
        `answer ${i + 1}: trailers ${JSON.stringify(proxied[i].trailers)} proxied (direct: ${JSON.stringify(direct[i].trailers)})`);
    if (row.statusOnly) {
      check(row, scheme, direct[i].status?.split(' ')[1] === proxied[i].status?.split(' ')[1],
        `answer ${i + 1}: "${direct[i].status}" direct, "${proxied[i].status}" proxied`);
      continue;
    }
    check(row, scheme, direct[i].status === proxied[i].status, `answer ${i + 1}: "${direct[i].status}" direct, "${proxied[i].status}" proxied`);
    const p = row.kind === 'html' ? stripInjection(proxied[i].body ?? '') : proxied[i].body;
    check(row, scheme, direct[i].body === p, `answer ${i + 1}: ${direct[i].body?.length} bytes direct, ${proxied[i].body?.length} proxied`);
    if (row.firstBodyWithin)
      check(row, scheme, proxied[i].firstBody < row.firstBodyWithin,
        `the first body bytes came ${proxied[i].firstBody} s after the request (${direct[i].firstBody} s direct)`);
  }
}

// ApacheBench, an HTTP/1.0 client: the same figures direct and through the
// proxy (a chunked answer read as a 1.0 body shows as a document of
// another length, a failed request; a kept connection that is not said to
// be kept, as no keep-alive requests).
const abRows = [
  { name: 'ab (HTTP/1.0): a script gzipped on the fly', server: 'nginx', path: '/static/app.js', ab: ['-H', 'Accept-Encoding: gzip'] },
  { name: 'ab (HTTP/1.0): JSON gzipped on the fly', server: 'nginx', path: '/static/data.json', ab: ['-H', 'Accept-Encoding: gzip'] },
  { name: 'ab -k (HTTP/1.0 keep-alive): a length answer', server: 'nginx', path: '/static/text-20k.txt', ab: ['-k'] },
];
function ab(abArgs) {
  return new Promise((resolve) => {
    const child = spawn('ab', abArgs, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('exit', (code) => resolve({ code, out }));
  });
}
const abFigure = (out, label) => (new RegExp(`^${label}:\\s+(\\d+)`, 'm').exec(out) || [])[1];
async function runAb(row) {
  const url = `http://localhost:${servers[row.server].http}${row.path}`;
  const base = ['-n', '20', '-c', '2', '-s', '30', ...(row.ab || []), url];
  const direct = await ab(base);
  const proxied = await ab(['-X', `127.0.0.1:${proxy.port}`, ...base]);
  check(row, 'http', direct.code === 0 && abFigure(direct.out, 'Complete requests') === '20', `direct: ${direct.out.slice(-400)}`);
  check(row, 'http', proxied.code === 0, `through the proxy: ${proxied.out.slice(-400)}`);
  for (const label of ['Complete requests', 'Failed requests', 'Non-2xx responses', 'Keep-Alive requests', 'Document Length'])
    check(row, 'http', abFigure(direct.out, label) === abFigure(proxied.out, label),
      `${label}: ${abFigure(direct.out, label)} direct, ${abFigure(proxied.out, label)} proxied`);
}

// The slow reader: a large rewritten page through small TCP buffers (set
// for the namespace) to a reader slower than the whole page's share of
// the idle limit, each piece well within it.
async function runSlowReader(scheme) {
  const row = { name: `a ${(bigPage.length / 1e6).toFixed(1)} MB rewritten page to a slow reader` };
  const begun = Date.now();
  const [answer] = await rawExchange({ scheme, port: servers.nginx[scheme], via: { port: slowProxy.port, root: slowRoot },
    requests: [['GET', '/static/big.html']], rate: 200 * 1024 });
  const seconds = (Date.now() - begun) / 1000;
  const text = answer?.body ?? '';
  check(row, scheme, answer?.status === 'HTTP/1.1 200 OK', `status "${answer?.status}"`);
  check(row, scheme, stripInjection(text) === bigPage, `${text.length} bytes of ${bigPage.length} and the injection, after ${seconds} s`);
  check(row, scheme, text.includes('quorvel-cosmetic'), 'the page was not rewritten');
  check(row, scheme, seconds > 2 * shortIdle, `read in ${seconds} s, not slower than the idle limit`);
}

// Chromium: the same page direct and through the proxy.
async function runBrowser() {
  let chromium;
  try {
    // playwright-core lives with the browser tests.
    ({ chromium } = createRequire(join(here, '..', 'browser', 'package.json'))('playwright-core'));
  } catch {
    failures.push('Chromium: playwright-core is missing (npm ci in tests/e2e/browser)');
    return;
  }
  const url = `https://localhost:${streamTls}/page.html`;
  const results = {};
  for (const [way, flags, ignore] of [
    ['direct', ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run'], true],
    ['proxied', browserFlags(proxy.port), false]]) {
    const context = await chromium.launchPersistentContext(join(home, `profile-${way}`), {
      executablePath: chromiumPath, headless: true, args: flags, env: { ...env, HOME: home }, ignoreHTTPSErrors: ignore,
    });
    try {
      const page = await context.newPage();
      await page.goto(url, { waitUntil: 'load' });
      await page.waitForFunction(() => document.getElementById('result').dataset.done === 'yes', null, { timeout: 20000 });
      results[way] = await page.$eval('#result', (e) => e.textContent);
    } catch (e) {
      results[way] = `failed: ${e.message.split('\n')[0]}`;
    } finally {
      await context.close();
    }
  }
  const row = { name: 'Chromium: a page with a streamed script, a streamed JSON answer and a WebSocket echo' };
  check(row, 'https', results.direct === 'script:loaded,loaded json:[1,2,3] ws:echo me', `direct: ${results.direct}`);
  check(row, 'https', results.proxied === results.direct, `proxied: "${results.proxied}", direct: "${results.direct}"`);
}

// --- run ------------------------------------------------------------------
const started = Date.now();
const jobs = [], timedJobs = [];
const timed = (row) => row.quick || row.firstBodyWithin || row.endsWithin;
for (const row of rows) for (const scheme of ['http', 'https']) if (!only || only.test(row.name)) (timed(row) ? timedJobs : jobs).push(() => runRow(row, scheme));
for (const row of rawRows) for (const scheme of ['http', 'https']) if (!only || only.test(row.name)) (timed(row) ? timedJobs : jobs).push(() => runRawRow(row, scheme));
if (!only || only.test('slow reader')) for (const scheme of ['http', 'https']) timedJobs.push(() => runSlowReader(scheme));
for (const row of abRows) if (!only || only.test(row.name)) jobs.push(() => runAb(row));
if (!only || only.test('Chromium')) jobs.push(runBrowser);
// First, so that its wait for the connect limit overlaps the other rows.
if (!only || only.test('lookups that never answer'))
  jobs.unshift(() => runNameLookupRows({ proxy, proxyRoot, port: servers.nginx.http, curl, check, log: () => proxyLog }));
// The rows that time the proxy, and the slow readers, whose steady pace a
// stalled client would break, run first, by themselves; then the rest a
// few at a time, so that the rows that wait (pauses, holds) overlap.
// Chromium is heavy on a 2-core machine and would stand in their way.
async function runAll(list, width) {
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < list.length) {
      const job = list[next++];
      try { await job(); } catch (e) { check({ name: 'a row that failed to run' }, '-', false, e.stack); }
    }
  }));
}
await runAll(timedJobs, timedJobs.length || 1);
await runAll(jobs, 6);
const seconds = ((Date.now() - started) / 1000).toFixed(1);
if (failures.length) {
  console.log(failures.join('\n'));
  let runs = 0;
  for (const [name, schemes] of failedRuns) {
    console.log(`FAILED ROW: ${name} (${[...schemes].join(', ')})`);
    runs += schemes.size;
  }
  console.log(`FAILED: ${failures.length} checks, ${runs} runs in ${failedRuns.size} rows of ${rows.length + rawRows.length + abRows.length + 3} (${jobs.length + timedJobs.length} runs, ${seconds} s)`);
  process.exit(1);
}
console.log(`differential: ${jobs.length + timedJobs.length} runs of ${rows.length + rawRows.length + abRows.length + 3} rows agree, direct and through the proxy (${seconds} s)`);
process.exit(0);
