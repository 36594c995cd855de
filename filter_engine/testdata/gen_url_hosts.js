// Writes url_hosts.tsv: generated URLs with the host and serialisation that
// Node's WHATWG URL parser gives them, as an independent oracle for the
// engine's URL parser. Fixed seed, so the file is reproducible:
//   node gen_url_hosts.js > url_hosts.tsv
// Columns: input, hostname ("!" when there is none), href ("!" likewise).
'use strict';
let seed = 0x5eed1234;
function rnd(n) {  // xorshift32
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed % n;
}
function pick(a) { return a[rnd(a.length)]; }

const schemes = ['http', 'https', 'https', 'http', 'HTTP', 'HttpS', 'ws', 'wss', 'ftp', 'https', 'http', 'foo', 'file', '1http', 'ht_tp'];
const seps = ['://', '://', '://', '://', ':/', ':\\\\', ':', ':///', '://\\', ':\\/'];
const users = ['', '', '', '', 'user@', 'u:p@', 'a@b@', ':@', 'us er:p%40ss@', '@'];
const labelChars = 'abcdefghijklmnopqrstuvwxyz0123456789-';
function label() {
  const n = 1 + rnd(8);
  let s = '';
  for (let i = 0; i < n; i++) s += labelChars[rnd(labelChars.length)];
  return s;
}
const special = [
  'EXAMPLE.COM', 'Www.Example.Co.Uk', 'bücher.de', 'BÜCHER.de', '日本.jp', 'пример.рф', 'faß.de',
  'ex%41mple.com', 'a%2eb.com', '%zz.com', 'a b.com', 'a<b.com', 'a^b.com', 'a%00b.com',
  '1.2.3.4', '0x7f.1', '127.1', '0300.0250.1.1', '4294967295', '4294967296', '1.2.3.256',
  '1.2.3.4.', '09.1.1.1', '0x.0x.0', 'a.1', 'a.0x1', '1.a', 'example.com.', '.example.com',
  '[::1]', '[2001:DB8::1]', '[::ffff:1.2.3.4]', '[1:0:0:0:0:0:0:1]', '[0:0::1:0:0]', '[1::]',
  '[::1', '[g::1]', '[1:2:3:4:5:6:7:8:9]', 'localhost', 'xn--bcher-kva.de', 'ÉCOLE.fr',
  'foo.blogspot.com', 'a.b.github.io', 'x.unknowntld', 'co.uk', 'com', 'sub.ck', 'www.ck',
];
function host() {
  const r = rnd(10);
  if (r < 4) {
    const n = 1 + rnd(4);
    const labels = [];
    for (let i = 0; i < n; i++) labels.push(label());
    labels.push(pick(['com', 'org', 'co.uk', 'de', 'io', 'net', 'jp', 'xyz']));
    let h = labels.join('.');
    if (rnd(4) === 0) h = h.toUpperCase();
    return h;
  }
  if (r < 6) return label() + '.' + pick(special);
  return pick(special);
}
const ports = ['', '', '', '', '', '', '', '', '', '', ':80', ':443', ':8080', ':', ':99999', ':abc', ':0021', ':65535', ':65536', ':21'];
const paths = ['', '', '/', '/a/b', '/a/../b', '/./x', '\\x\\y', '/%2e%2e/x', '/sp ace', '/ü', '/a/b/..', '/A?', '/x{y}`z', '/a/./', '/"<>'];
const queries = ['', '', '', '?q=1', "?a='b' c", '?x=ü', '??', '?a#b'];
const frags = ['', '', '', '#frag', '#a b', '#ü`', '#'];

const out = [];
for (let i = 0; i < 5000; i++) {
  let s = pick(schemes) + pick(seps) + pick(users) + host() + pick(ports) + pick(paths) + pick(queries) + pick(frags);
  if (rnd(20) === 0) s = ' ' + s + ' ';
  let hostOut = '!', href = '!';
  try {
    const u = new URL(s);
    if (u.protocol !== 'file:' && u.hostname !== '') {
      hostOut = u.hostname;
      href = u.href;
    }
  } catch (e) {}
  out.push([s, hostOut, href].join('\t'));
}
process.stdout.write(out.join('\n') + '\n');
