// Rows of the differential suite for the proxy's name lookups: names whose
// name server never answers, in flight beside names that resolve. The
// suite's own name server (name_server.py, on 127.0.0.1:53 of the
// namespace; differential.py points resolv.conf there in a mount namespace
// of the suite's own) answers live-N.lookup.test and drops every question
// for dead-N.lookup.test.
//
// The row: 16 requests for dead names are sent through the proxy, each on
// a connection of its own; once the first of their questions has reached
// the name server, 24 requests for live names follow, each on a new
// connection, directly and through the proxy. Every live answer must be
// whole and come while all 16 dead ones are still waiting (they end only at
// the proxy's connect limit, 30 s): a lookup that waits behind another's
// cannot. Each dead one then ends in a 502 whose log line says "cannot
// resolve <name>: timed out". The times are printed beside direct.
//
// Plain HTTP only: the lookup is the same for an intercepted tunnel, and the
// origins' certificate names localhost alone.
import { spawn } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { performance } from 'node:perf_hooks';

const here = dirname(fileURLToPath(import.meta.url));
const DEAD = 16, LIVE = 24;

function startNameServer() {
  const child = spawn('/usr/bin/python3', [join(here, 'name_server.py')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const asked = new Set();
  let seen = '', ready;
  const up = new Promise((resolve, reject) => {
    ready = resolve;
    child.on('exit', (code) => reject(new Error(`the name server exited with ${code}`)));
  });
  child.stdout.on('data', (d) => {
    seen += d;
    let at;
    while ((at = seen.indexOf('\n')) >= 0) {
      const line = seen.slice(0, at);
      seen = seen.slice(at + 1);
      if (line === 'READY') ready();
      const match = /^ASKED \d+ (\S+)/.exec(line);
      if (match) asked.add(match[1].toLowerCase());
    }
  });
  return { child, up, asked };
}

// One GET on a connection of its own through the proxy, read to the close.
function proxiedGet(proxyPort, url) {
  return new Promise((resolve) => {
    const started = Date.now();
    const socket = net.connect(proxyPort, '127.0.0.1');
    let data = Buffer.alloc(0);
    socket.on('connect', () => socket.write(`GET ${url} HTTP/1.1\r\nHost: ${new URL(url).host}\r\nConnection: close\r\n\r\n`));
    socket.on('data', (d) => { data = Buffer.concat([data, d]); });
    const done = () => {
      const text = data.toString('latin1');
      const split = text.indexOf('\r\n\r\n');
      resolve({ status: Number(text.split(' ')[1]), body: split < 0 ? '' : text.slice(split + 4), at: Date.now(), ms: Date.now() - started });
    };
    socket.on('close', done);
    socket.on('error', () => {});
  });
}

const waitUntil = async (predicate, bound) => {
  const until = Date.now() + bound;
  while (!predicate() && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
  return predicate();
};

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

// `curl(args, {via})` is the suite's curl; `check(row, scheme, ok, text)`
// its check; `log` collects the proxy's log lines from now on.
export async function runNameLookupRows({ proxy, proxyRoot, port, curl, check, log }) {
  const row = { name: `${DEAD} lookups that never answer beside ${LIVE} names that resolve, each on a new connection` };
  const server = startNameServer();
  try {
    await server.up;
    const path = '/static/text-20k.txt';
    const deadAnswers = Array.from({ length: DEAD }, (_, i) => proxiedGet(proxy.port, `http://dead-${i}.lookup.test:${port}${path}`));
    const firstAsked = await waitUntil(() => [...server.asked].some((n) => n.startsWith('dead-')), 20000);
    check(row, 'http', firstAsked, 'no question for a dead name reached the name server');
    let firstDeadEnd = null;
    for (const answer of deadAnswers) answer.then((a) => { firstDeadEnd ??= a.at; });

    const direct = [], proxied = [];
    let liveLast = 0;
    for (let i = 0; i < LIVE; i += 4) {
      await Promise.all([0, 1, 2, 3].filter((k) => i + k < LIVE).map(async (k) => {
        const url = `http://live-${i + k}.lookup.test:${port}${path}`;
        // Timed here, curl's start included, the same both ways.
        let began = performance.now();
        const d = await curl([url]);
        direct.push(performance.now() - began);
        began = performance.now();
        const p = await curl([url], { via: { port: proxy.port, root: proxyRoot } });
        proxied.push(performance.now() - began);
        liveLast = Math.max(liveLast, Date.now());
        check(row, 'http', d.code === 0 && d.status === 200, `direct ${url}: curl ${d.code} ${d.err}, status ${d.status}`);
        check(row, 'http', p.code === 0 && p.status === 200, `through the proxy ${url}: curl ${p.code} ${p.err}, status ${p.status}`);
        check(row, 'http', d.body.equals(p.body), `${url}: ${d.body.length} bytes direct, ${p.body.length} proxied`);
      }));
    }
    check(row, 'http', firstDeadEnd === null,
      `a dead lookup ended before the live names were all answered (${liveLast - (firstDeadEnd ?? 0)} ms before the last live answer)`);
    const deadAsked = [...server.asked].filter((n) => n.startsWith('dead-')).length;
    console.log(`name lookups: ${LIVE} live requests beside ${DEAD} dead lookups (${deadAsked} of them asked by then): ` +
      `direct p50 ${percentile(direct, 50).toFixed(1)} ms, max ${Math.max(...direct).toFixed(1)} ms; ` +
      `through the proxy p50 ${percentile(proxied, 50).toFixed(1)} ms, max ${Math.max(...proxied).toFixed(1)} ms`);
    check(row, 'http', deadAsked === DEAD, `only ${deadAsked} of ${DEAD} dead names were asked while the live ones were served`);

    const dead = await Promise.all(deadAnswers);
    for (const [i, answer] of dead.entries()) {
      check(row, 'http', answer.status === 502, `dead-${i}: status ${answer.status} after ${answer.ms} ms`);
      check(row, 'http', await waitUntil(() => log().includes(`cannot resolve dead-${i}.lookup.test: timed out`), 10000),
        `dead-${i}: no "cannot resolve dead-${i}.lookup.test: timed out" in the proxy's log`);
    }
    console.log(`name lookups: the dead ones ended after ${Math.min(...dead.map((a) => a.ms))}-${Math.max(...dead.map((a) => a.ms))} ms`);
  } finally {
    server.child.kill('SIGTERM');
  }
}
