// A small origin that writes its answers byte for byte as told, in several
// writes with pauses: chunked answers of every pacing (one-byte chunks, a
// size line apart from its data, 1 MB chunks, trailers), answers ended by
// the close, an event stream, a brotli answer, a streamed script and JSON
// for a browser page, held HTML pages that think or stall, broken chunks,
// and a WebSocket echo. Plain on one port, TLS on another; prints
// "PORT <plain> <tls>" once both listen.
//
//   node stream_server.mjs --cert FILE --key FILE
import net from 'node:net';
import tls from 'node:tls';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { brotliCompressSync } from 'node:zlib';

const args = Object.fromEntries(process.argv.slice(2).reduce((p, v, i, a) => (i % 2 ? p : [...p, [a[i].slice(2), a[i + 1]]]), []));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function pattern(size, seed = 0) {
  const out = Buffer.alloc(size);
  for (let i = 0; i < size; ++i) out[i] = 97 + ((i + seed) % 26);
  return out;
}

function head(status, fields) {
  return `HTTP/1.1 ${status}\r\n${fields.map(([k, v]) => `${k}: ${v}\r\n`).join('')}\r\n`;
}
const chunk = (data) => Buffer.concat([Buffer.from(`${data.length.toString(16)}\r\n`), Buffer.from(data), Buffer.from('\r\n')]);

// Writes `parts` (strings, buffers or pause lengths in ms) in order.
async function send(socket, parts) {
  for (const part of parts) {
    if (typeof part === 'number') await sleep(part);
    else if (!socket.destroyed) socket.write(part);
  }
}

const page = (body) => `<!doctype html>\n<html><head><title>streamed</title></head>\n<body>\n${body}\n</body></html>\n`;

const routes = {
  '/chunked': async (s, q, isHead) => {
    const size = Number(q.get('size')), piece = Number(q.get('piece')), pause = Number(q.get('pause') || 0);
    const body = pattern(size);
    s.write(head('200 OK', [['Content-Type', 'application/octet-stream'], ['Transfer-Encoding', 'chunked']]));
    if (isHead) return;
    const parts = [];
    for (let at = 0; at < size; at += piece) {
      parts.push(chunk(body.subarray(at, at + piece)));
      if (pause) parts.push(pause);
    }
    parts.push('0\r\n\r\n');
    if (!pause) s.write(Buffer.concat(parts.map((p) => Buffer.from(p)))); else await send(s, parts);
  },
  '/apart': async (s, q, isHead) => {
    const chunks = Number(q.get('chunks') || 15), type = q.get('type') || 'text/plain';
    s.write(head('200 OK', [['Content-Type', type], ['Transfer-Encoding', 'chunked']]));
    if (isHead) return;
    const parts = [];
    for (let i = 0; i < chunks; ++i) {
      const data = pattern(10, i);
      parts.push(`${data.length.toString(16)}\r\n`, 20, Buffer.concat([data, Buffer.from('\r\n')]), 20);
    }
    parts.push('0\r\n\r\n');
    await send(s, parts);
  },
  '/trailers': async (s, q, isHead) => {
    s.write(head('200 OK', [['Content-Type', 'text/plain'], ['Transfer-Encoding', 'chunked'], ['Trailer', 'X-Checksum']]));
    if (isHead) return;
    await send(s, [chunk('first;'), 50, `7;ext=1\r\nsecond;\r\n`, 50, '0\r\nX-Checksum: 42\r\n\r\n']);
  },
  '/close': async (s, q, isHead) => {
    const size = Number(q.get('size') || 50000);
    s.write(head('200 OK', [['Content-Type', 'text/plain'], ['Connection', 'close']]));
    if (!isHead) {
      const body = pattern(size);
      await send(s, [body.subarray(0, size / 2), 100, body.subarray(size / 2)]);
    }
    s.end();
    return 'closed';
  },
  '/events': async (s, q, isHead) => {
    s.write(head('200 OK', [['Content-Type', 'text/event-stream'], ['Cache-Control', 'no-cache'], ['Transfer-Encoding', 'chunked']]));
    if (isHead) return;
    const parts = [];
    for (let i = 0; i < 4; ++i) parts.push(chunk(`id: ${i}\ndata: event ${i}\n\n`), 250);
    parts.push('0\r\n\r\n');
    await send(s, parts);
  },
  '/brotli': async (s, q, isHead) => {
    const body = brotliCompressSync(Buffer.from(JSON.stringify({ streamed: pattern(5000).toString() })));
    s.write(head('200 OK', [['Content-Type', 'application/json'], ['Content-Encoding', 'br'], ['Transfer-Encoding', 'chunked']]));
    if (isHead) return;
    const third = Math.ceil(body.length / 3);
    await send(s, [chunk(body.subarray(0, third)), 50, chunk(body.subarray(third, 2 * third)), 50, chunk(body.subarray(2 * third)), '0\r\n\r\n']);
  },
  '/json-stream': async (s, q, isHead) => {
    s.write(head('200 OK', [['Content-Type', 'application/json'], ['Transfer-Encoding', 'chunked'], ['Access-Control-Allow-Origin', '*']]));
    if (isHead) return;
    await send(s, [chunk('[1,'), 150, chunk('2,'), 150, chunk('3]'), '0\r\n\r\n']);
  },
  '/script.js': async (s, q, isHead) => {
    s.write(head('200 OK', [['Content-Type', 'application/javascript'], ['Transfer-Encoding', 'chunked']]));
    if (isHead) return;
    await send(s, [chunk('window.firstHalf = "loaded";\n'), 200, chunk('window.secondHalf = "loaded";\n'), '0\r\n\r\n']);
  },
  '/page.html': async (s, q, isHead) => {
    const body = page(`<p id="result">waiting</p>
<script src="/script.js"></script>
<script>
(async () => {
  const parts = [];
  parts.push('script:' + window.firstHalf + ',' + window.secondHalf);
  try { parts.push('json:' + JSON.stringify(await (await fetch('/json-stream')).json())); } catch (e) { parts.push('json:' + e.name); }
  try {
    parts.push('ws:' + await new Promise((resolve) => {
      const ws = new WebSocket(location.origin.replace('http', 'ws') + '/ws');
      ws.onopen = () => ws.send('echo me');
      ws.onmessage = (m) => { resolve(m.data); ws.close(); };
      ws.onerror = () => resolve('error');
    }));
  } catch (e) { parts.push('ws:' + e.name); }
  document.getElementById('result').textContent = parts.join(' ');
  document.getElementById('result').dataset.done = 'yes';
})();
</script>`);
    s.write(head('200 OK', [['Content-Type', 'text/html; charset=utf-8'], ['Content-Length', Buffer.byteLength(body)]]));
    if (!isHead) s.write(body);
  },
  // A page whose origin sends its head, then thinks before the body.
  '/held-think': async (s, q, isHead) => {
    const body = page(`<p>${pattern(300).toString()}</p>`);
    s.write(head('200 OK', [['Content-Type', 'text/html'], ['Content-Length', Buffer.byteLength(body)]]));
    if (isHead) return;
    await send(s, [Number(q.get('think') || 2000), body]);
  },
  // A chunked page that stalls past the proxy's hold, then goes on with
  // each size line apart from its data.
  '/held-stall': async (s, q, isHead) => {
    s.write(head('200 OK', [['Content-Type', 'text/html'], ['Transfer-Encoding', 'chunked']]));
    if (isHead) return;
    const parts = [chunk('<!doctype html>\n<html><head><title>stalled</title></head><body>\n'), Number(q.get('stall') || 3600)];
    for (let i = 0; i < 8; ++i) {
      const data = `<p>${pattern(10, i).toString()}</p>\n`;
      parts.push(`${Buffer.byteLength(data).toString(16)}\r\n`, 30, `${data}\r\n`, 30);
    }
    parts.push(chunk('</body></html>\n'), '0\r\n\r\n');
    await send(s, parts);
  },
  // A page that sends a first piece soon after its head, then stalls: the
  // proxy's hold runs from that piece.
  '/held-trickle': async (s, q, isHead) => {
    s.write(head('200 OK', [['Content-Type', 'text/html'], ['Transfer-Encoding', 'chunked']]));
    if (isHead) return;
    await send(s, [100, chunk('<!doctype html>\n<html><head><title>trickle</title></head><body>\n'), 6000,
      chunk('<p>the rest</p></body></html>\n'), '0\r\n\r\n']);
  },
  // Both framings: the chunked coding wins, the length is not the body's.
  '/both-lengths': async (s, q, isHead) => {
    s.write(head('200 OK', [['Content-Type', 'text/plain'], ['Content-Length', 5], ['Transfer-Encoding', 'chunked']]));
    if (isHead) return;
    await send(s, [chunk(pattern(3000)), 20, chunk(pattern(17, 3)), '0\r\n\r\n']);
  },
  // Trailers a receiver could read as more than they say: a bare CR in a
  // line, a NUL, a space in a name, framing and cookie fields.
  '/bad-trailers': async (s, q, isHead) => {
    s.write(head('200 OK', [['Content-Type', 'text/plain'], ['Transfer-Encoding', 'chunked'], ['Trailer', 'X-Checksum']]));
    if (isHead) return;
    await send(s, [chunk('body'), 20, '0\r\nX-Checksum: 42\r\nX-A: 1\rSet-Cookie: injected=1\r\nX-Nul: a\0b\r\n' +
      'X Space: 1\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\nSet-Cookie: b=2\r\nX-Late: yes\r\n\r\n']);
  },
  // An interim answer before the final one.
  '/early-hints': async (s, q, isHead) => {
    const body = pattern(2000);
    await send(s, [head('103 Early Hints', [['Link', '</style.css>; rel=preload; as=style']]), 100,
      head('200 OK', [['Content-Type', 'text/plain'], ['Content-Length', body.length]]), isHead ? '' : body]);
  },
  '/bad-first': async (s) => {
    s.write(head('200 OK', [['Content-Type', 'text/plain'], ['Transfer-Encoding', 'chunked']]) + 'zz\r\nnot a chunk\r\n0\r\n\r\n');
    await sleep(200);
    s.destroy();
    return 'closed';
  },
  '/bad-later': async (s) => {
    await send(s, [head('200 OK', [['Content-Type', 'text/plain'], ['Transfer-Encoding', 'chunked']]) + chunk('good start '), 150,
      'zz\r\nbroken\r\n0\r\n\r\n', 200]);
    s.destroy();
    return 'closed';
  },
};

function websocket(socket, key) {
  const accept = createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write(head('101 Switching Protocols', [['Upgrade', 'websocket'], ['Connection', 'Upgrade'], ['Sec-WebSocket-Accept', accept]]));
  let pending = Buffer.alloc(0);
  socket.on('data', (data) => {
    pending = Buffer.concat([pending, data]);
    while (pending.length >= 2) {
      const opcode = pending[0] & 0x0f;
      let length = pending[1] & 0x7f, at = 2;
      if (length === 126) { length = pending.readUInt16BE(2); at = 4; }
      const masked = pending[1] & 0x80;
      const mask = masked ? pending.subarray(at, at + 4) : null;
      if (masked) at += 4;
      if (pending.length < at + length) return;
      const payload = Buffer.from(pending.subarray(at, at + length));
      if (mask) for (let i = 0; i < payload.length; ++i) payload[i] ^= mask[i % 4];
      pending = pending.subarray(at + length);
      if (opcode === 8) { socket.end(Buffer.from([0x88, 0])); return; }
      if (opcode === 1 || opcode === 2) {
        const frameHead = payload.length < 126 ? Buffer.from([0x80 | opcode, payload.length])
          : Buffer.from([0x80 | opcode, 126, payload.length >> 8, payload.length & 0xff]);
        socket.write(Buffer.concat([frameHead, payload]));
      }
    }
  });
}

function serve(socket) {
  let pending = Buffer.alloc(0);
  let busy = false;
  const onData = async (data) => {
    pending = Buffer.concat([pending, data]);
    if (busy) return;
    for (;;) {
      const end = pending.indexOf('\r\n\r\n');
      if (end < 0) return;
      const text = pending.subarray(0, end).toString();
      const [requestLine, ...lines] = text.split('\r\n');
      const fields = Object.fromEntries(lines.map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]));
      const length = Number(fields['content-length'] || 0);
      // A handler with a body limit: it refuses the upload at its head and
      // closes, reading none of the body (a 100-continue gets no 100).
      if (requestLine.split(' ')[1]?.startsWith('/refuse')) {
        socket.pause();
        const text413 = 'the upload is too large\n';
        socket.end(head('413 Content Too Large', [['Content-Type', 'text/plain'], ['Content-Length', text413.length], ['Connection', 'close']]) + text413,
          () => setTimeout(() => socket.destroy(), 20));
        return;
      }
      if (pending.length < end + 4 + length) return;
      pending = pending.subarray(end + 4 + length);
      const [method, target] = requestLine.split(' ');
      const url = new URL(target, 'http://origin');
      if (url.pathname === '/ws' && fields.upgrade?.toLowerCase() === 'websocket') {
        socket.off('data', onData);
        websocket(socket, fields['sec-websocket-key']);
        return;
      }
      const route = routes[url.pathname];
      if (!route) {
        socket.write(head('404 Not Found', [['Content-Length', 0]]));
        continue;
      }
      busy = true;
      let closed = false;
      try {
        closed = await route(socket, url.searchParams, method === 'HEAD');
      } catch (e) {
        console.error(e);
        socket.destroy();
        return;
      }
      busy = false;
      if (closed) return;
    }
  };
  socket.on('data', onData);
  socket.on('error', () => {});
}

// Half-open: a client that ends its side still gets its answer.
const plain = net.createServer({ allowHalfOpen: true }, serve);
const secure = tls.createServer({ allowHalfOpen: true, cert: readFileSync(args.cert), key: readFileSync(args.key), ALPNProtocols: ['http/1.1', 'http/1.0'] }, serve);
await new Promise((r) => plain.listen(0, '127.0.0.1', r));
await new Promise((r) => secure.listen(0, '127.0.0.1', r));
console.log(`PORT ${plain.address().port} ${secure.address().port}`);
