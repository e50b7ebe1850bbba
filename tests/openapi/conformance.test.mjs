// The built service against its OpenAPI document (api/openapi.yaml): every route the service
// registers must be described there, every documented route is driven (its answers and its
// error answers), and every answer, status, Content-Type, body and key order, and every message
// of the event stream is judged against the document. An answer or an event that the document
// does not describe fails.
//
//   node conformance.test.mjs <vpnombrix-service> <fake-tool> <provider-stand-in>
//                             <development deployment.json> <source folder>
//
// CTest runs it in a private network namespace (tests/support/private-network): the service
// listens on its fixed port 14245.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';

import { loadControlApi, operationsOf, WebSocket } from '../../api/check.mjs';
import { closedPort, exchange, fetchRaw, kServicePort, parseAnswer, Site, TorStandIn, waitUntil } from './harness.mjs';

const [servicePath, fakeTool, standInPath, deploymentPath, sourceDir] = process.argv.slice(2);
if (!sourceDir) {
  throw new Error('usage: conformance.test.mjs <service> <fake-tool> <provider-stand-in> <deployment.json> <source folder>');
}

const api = await loadControlApi();
const doc = api.doc;
const operations = operationsOf(doc);
const tor = new TorStandIn();
const site = new Site({ service: servicePath, fakeTool, standIn: standInPath, deployment: deploymentPath });

// What was driven: the document's response keys seen ("GET /ping 200", "unmatched 404",
// "server 431"), the operations whose handler answered, those answered 401, the event types.
const seen = new Map();
const handled = new Set();
const refused = new Set();
const eventTypes = new Map();
const eventProblems = [];

after(async () => {
  for (const stream of EventStream.open) stream.close();
  await site.stop();
  await tor.stop();
});

function pathOf(target) {
  const raw = target.split('?')[0];
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

function note(method, p, status, key) {
  if (key) seen.set(key, (seen.get(key) ?? 0) + 1);
  if (!api.operation(method, p)) return;
  if (status === 401) refused.add(`${method} ${p}`);
  else if (status !== 413 && status !== 503) handled.add(`${method} ${p}`);
}

// Judges an answer against the document and records it. Returns the answer.
function judge(method, target, answer) {
  const p = pathOf(target);
  const { key, problems } = api.checkAnswer({ method, path: p, status: answer.status, headers: answer.headers, body: answer.body });
  note(method, p, answer.status, key);
  assert.deepEqual(problems, [], `${method} ${target}: the answer does not match the document`);
  return answer;
}

// One request, judged. expect: the status the scenario leads to.
async function call(method, target, { key = site.key, headers, body, expect, ms } = {}) {
  const answer = await fetchRaw({ method, target, key, headers, body, ms });
  assert.ok(answer, `${method} ${target}: the connection closed without an answer`);
  judge(method, target, answer);
  if (expect !== undefined) {
    assert.equal(answer.status, expect, `${method} ${target}: ${answer.status} ${answer.body.toString().slice(0, 300)}`);
  }
  answer.text = answer.body.toString('utf8');
  answer.json = () => JSON.parse(answer.text);
  return answer;
}

const json = (value) => ({ headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(value) });

// A client of the event stream: every message is judged against the document as it arrives.
class EventStream {
  static open = new Set();

  constructor({ queryKey = true, header = false, answerWakeup = false } = {}) {
    this.messages = [];
    this.answerWakeup = answerWakeup;
    const url = `ws://127.0.0.1:${kServicePort}/events${queryKey ? `?key=${site.key}` : ''}`;
    this.ws = new WebSocket(url, header ? { headers: { Authorization: `Bearer ${site.key}` } } : {});
    EventStream.open.add(this);
    this.ready = new Promise((resolve, reject) => {
      this.ws.once('upgrade', (res) => {
        const answer = { status: res.statusCode, headers: res.headers, body: Buffer.alloc(0) };
        try {
          judge('GET', '/events', answer);
        } catch (e) {
          reject(e);
        }
      });
      this.ws.once('open', resolve);
      this.ws.once('unexpected-response', (_req, res) => reject(new Error(`event stream refused: ${res.statusCode}`)));
      this.ws.once('error', reject);
    });
    this.ws.on('message', (data) => {
      const { type, value, problems } = api.checkEvent(data.toString('utf8'));
      eventTypes.set(type, (eventTypes.get(type) ?? 0) + 1);
      eventProblems.push(...problems);
      this.messages.push(value);
      if (this.answerWakeup && type === 'wakeup') this.ws.send('awake');
    });
  }

  // The first message from index on that satisfies pred.
  async waitFor(pred, what, from = 0, ms = 30000) {
    return waitUntil(() => this.messages.slice(from).find(pred), `${what} on the event stream`, ms);
  }

  close() {
    EventStream.open.delete(this);
    this.ws.terminate();
  }
}

const ofType = (type, pred = () => true) => (m) => m?.type === type && pred(m);

let watcher;

test('the document is valid and describes exactly the routes that the service registers', () => {
  const registered = new Set();
  const apiDir = path.join(sourceDir, 'src', 'api');
  for (const file of fs.readdirSync(apiDir).filter((f) => f.endsWith('.cpp'))) {
    const text = fs.readFileSync(path.join(apiDir, file), 'utf8');
    for (const m of text.matchAll(/router\.(GET|POST|Delete|Handle)\(\s*(?:"([A-Z]+)",\s*)?"([^"]+)"/g)) {
      const method = m[1] === 'Delete' ? 'DELETE' : m[1] === 'Handle' ? m[2] : m[1];
      registered.add(`${method} ${m[3]}`);
    }
  }
  assert.ok(registered.size > 30, `only ${registered.size} routes found in ${apiDir}`);
  const documented = new Set(operations.map((o) => `${o.method} ${o.path}`));
  assert.deepEqual([...registered].filter((r) => !documented.has(r)), [], 'routes the service serves that the document lacks');
  assert.deepEqual([...documented].filter((r) => !registered.has(r)), [], 'documented routes that the service does not register');
});

test('the service starts with its fake tools and the provider stand-in', async () => {
  await tor.start();
  await site.start({ tor });
  assert.equal(site.key.length, 64);
});

test('every route refuses a request without the right key with 401, before its body and before routing', async () => {
  for (const { method, path: p } of operations) {
    await call(method, p, { key: null, expect: 401 });
  }
  await call('GET', '/ping', { key: 'x'.repeat(64), expect: 401 });
  await call('GET', '/version', { key: null, headers: { Authorization: `Basic ${site.key}` }, expect: 401 });
  // The key in the query counts only for the event stream.
  await call('GET', `/ping?key=${site.key}`, { key: null, expect: 401 });
  // Unknown paths too: the key is checked first.
  await call('GET', '/no-such-route', { key: null, expect: 401 });
  // A body that would be too large is never read without the key.
  await call('POST', '/configuration', { key: null, headers: { 'Content-Length': '9000000' }, expect: 401 });
});

test('other paths and other methods are answered as unmatched routes', async () => {
  const methods = ['GET', 'POST', 'PUT', 'DELETE', 'PATCH', 'OPTIONS'];
  const paths = Object.keys(doc.paths);
  for (const p of paths) {
    for (const method of methods) {
      if (api.operation(method, p)) continue;
      const answer = await call(method, p, { expect: 404 });
      assert.equal(answer.text, '404 page not found');
    }
  }
  for (const target of ['/Ping', '/vpn', '/events/', '/ombrix', '/ombrix/zip/', '/tor/page/x', '/']) {
    await call('GET', target, { expect: 404 });
  }
});

test('HEAD is an unmatched method', async () => {
  for (const target of ['/ping', '/version', '/nothing']) {
    const answer = await fetchRaw({ method: 'HEAD', target, key: site.key });
    assert.equal(answer.status, 404, target);
    assert.equal(answer.headers['content-type'], 'text/plain', target);
    assert.equal(answer.headers['content-length'], String('404 page not found'.length), target);
    note('HEAD', target, 404, 'unmatched 404');
  }
});

// HTTP forbids content in an answer to HEAD; a client that keeps the connection reads those
// bytes as the start of its next answer.
test('the answer to HEAD carries no body', async () => {
  const { raw } = await exchange(
    `HEAD /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer ${site.key}\r\n\r\n`,
  );
  assert.equal(parseAnswer(raw, { head: true }).extra.toString(), '');
});

test("the server's own answers: a malformed request, headers and a body too large", async () => {
  const malformed = parseAnswer((await exchange('GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n')).raw);
  judge('GET', '/ping', malformed);
  assert.equal(malformed.status, 400);
  const junk = parseAnswer((await exchange('HELLO\r\n\r\n')).raw);
  judge('GET', '/', junk);
  assert.equal(junk.status, 400);
  const big = await call('GET', '/ping', { headers: { 'X-Big': 'h'.repeat(5000) } });
  assert.equal(big.status, 431);
  for (const [method, target] of [['POST', '/configuration'], ['GET', '/ping'], ['DELETE', '/vpn/stop']]) {
    await call(method, target, { headers: { 'Content-Length': '9000000' }, expect: 413 });
  }
});

test('the event stream: handshake, greeting, location, and its refusals', async () => {
  watcher = new EventStream();
  await watcher.ready;
  const greeting = await watcher.waitFor(ofType('state'), 'the greeting');
  assert.equal(greeting.data, 'disconnected');
  const location = await watcher.waitFor(ofType('location'), 'the location after the greeting');
  assert.equal(location.data.ip, '127.0.0.77');
  // The key in the Authorization header instead of the query.
  const second = new EventStream({ queryKey: false, header: true });
  await second.ready;
  await second.waitFor(ofType('state'), 'the second greeting');
  // Every stream gets the new one's greeting.
  await waitUntil(() => watcher.messages.filter(ofType('state')).length >= 2, 'the second greeting on the first stream');
  second.close();

  const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
  const plain = await call('GET', '/events', { expect: 400 });
  assert.match(plain.text, /Connection field is missing/);
  await call('GET', '/events', { headers: { ...upgrade }, expect: 400 });
  await call('GET', '/events', { headers: { ...upgrade, 'Sec-WebSocket-Version': '12' }, expect: 426 });
  await call('GET', '/events', { headers: { ...upgrade, 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'k'.repeat(30) }, expect: 400 });
  await call('GET', '/events?key=wrong', { key: null, headers: { ...upgrade, 'Sec-WebSocket-Version': '13' }, expect: 401 });
  // An Authorization header is judged alone, even with the right key in the query.
  await call('GET', `/events?key=${site.key}`, { key: 'wrong', headers: { ...upgrade, 'Sec-WebSocket-Version': '13' }, expect: 401 });
});

test('housekeeping routes', async () => {
  assert.equal((await call('GET', '/ping', { expect: 200 })).text, '');
  assert.equal((await call('GET', '/version', { expect: 200 })).text, '3.3.6');
  const from = watcher.messages.length;
  assert.equal((await call('GET', '/state?state=something-else', { expect: 200 })).text, '""');
  // The watcher announces the state again.
  await watcher.waitFor(ofType('state'), 'the state announced again', from);

  await call('POST', '/configuration', { body: '{"theme":"dark"}', expect: 200 });
  assert.equal((await call('GET', '/configuration', { expect: 200 })).text, '{"theme":"dark"}');
  fs.rmSync(site.dir('programdata', 'VPNOmbrix', 'vpnoconfig'));
  fs.writeFileSync(site.dir('fallback.cfg'), 'fallback text');
  assert.equal((await call('GET', `/configuration?path=${encodeURIComponent(site.dir('fallback.cfg'))}`, { expect: 200 })).text, 'fallback text');
  assert.equal((await call('GET', '/configuration', { expect: 200 })).text, '');

  assert.deepEqual((await call('GET', `/update?filename=${encodeURIComponent(site.dir('no-such-installer.exe'))}`, { expect: 200 })).json(), { status: 'ok' });
  await call('GET', '/launchd/load', { expect: 200 });
  await call('GET', '/launchd/unload', { expect: 200 });
  const launchd = site.toolCalls().filter((c) => c.name === 'cp' || c.name === 'rm').map((c) => c.name);
  assert.deepEqual(launchd, ['cp', 'rm']);
});

test('the wake-up handshake: 404 unconfirmed, 200 when a client answers "awake"', async () => {
  // The last confirmation counts for 200 ms, and the service's start counts as one.
  await waitUntil(() => Date.now() - site.listeningSince > 1000, 'the start to be older than the wake-up freshness');
  const from = watcher.messages.length;
  await call('POST', '/wakeup', { expect: 404 });
  await watcher.waitFor(ofType('wakeup'), 'the wakeup event', from);
  const answering = new EventStream({ answerWakeup: true });
  await answering.ready;
  // The client answers within a few milliseconds of the event; a loaded machine may miss the
  // 250 ms window now and then, which is the documented 404.
  let status = 0;
  for (let i = 0; i < 5 && status !== 200; i++) status = (await call('POST', '/wakeup')).status;
  assert.equal(status, 200, 'no 200 in five wake-ups with a client that answers');
  answering.close();
});

test('system routes: reachability, IPv6, the TAP driver, the time zone', async () => {
  assert.deepEqual((await call('GET', '/net-status', { expect: 200 })).json(), { status: 'online' });

  for (const route of ['/ipv6/enable', '/ipv6/disable']) {
    await call('GET', route, { expect: 200 });
    await call('GET', `${route}?force=1`, { expect: 200 });
  }
  site.scriptTools({ 'cmd.exe': [{ stdout: 'Access is denied.\n', exit: 1 }] });
  for (const route of ['/ipv6/enable', '/ipv6/disable']) await call('GET', `${route}?force=1`, { expect: 500 });
  site.scriptTools({ 'cmd.exe': [] });

  const tap = [
    [{ 'driverquery.exe': [{ stdout: 'tap0901 TAP-Windows Adapter V9\n' }], 'WMIC.exe': [{ stdout: 'Name\nTAP-Windows Adapter V9\n' }] }, true],
    [{ 'driverquery.exe': [{ stdout: 'ndis\n' }], 'WMIC.exe': [] }, false],
    [{ 'driverquery.exe': [{ stdout: 'tap0901\n' }], 'WMIC.exe': [{ stdout: 'Name\nEthernet\n' }] }, false],
    [{ 'driverquery.exe': [{ exit: 1 }], 'WMIC.exe': [] }, true],
  ];
  for (const [rules, available] of tap) {
    site.scriptTools(rules);
    assert.deepEqual((await call('GET', '/tap/check', { expect: 200 })).json(), { available });
  }

  const zones = [
    ['/timezone/get', [{ stdout: 'Time Zone: Europe/Berlin\n' }], 200],
    ['/timezone/get', [{ stdout: 'Time Zone: Mars/Olympus_Mons\n' }], 500],
    ['/timezone/get', [{ stdout: 'You need administrator access\n', exit: 2 }], 500],
    ['/timezone/set?tz=Europe%2FBerlin', [{ stdout: 'Set TimeZone: Europe/Berlin\n' }], 200],
    ['/timezone/set?tz=W.%20Europe%20Standard%20Time', [{ stdout: 'Set TimeZone: Europe/Berlin\n' }], 200],
    ['/timezone/set?tz=Mars%2FOlympus_Mons', [], 500],
    ['/timezone/set?tz=', [], 500],
    ['/timezone/set?tz=Europe%2FBerlin', [{ stdout: 'You need administrator access\n', exit: 2 }], 500],
    ['/timezone/set?tz=Europe%2FBerlin', [{ stdout: 'Set TimeZone: Olympus\n' }], 500],
  ];
  for (const [target, rules, status] of zones) {
    site.scriptTools({ systemsetup: rules });
    const answer = await call('GET', target, { expect: status });
    if (status === 200) assert.equal(answer.json().windows_timezone, 'W. Europe Standard Time');
  }
  site.scriptTools({ systemsetup: [], 'driverquery.exe': [], 'WMIC.exe': [] });
});

let serverList;

test('provider routes with the provider answering', async () => {
  await call('GET', '/ombrix/check', { expect: 200 });
  const zip = (await call('GET', '/ombrix/zip?code=acct-1', { expect: 200 })).json();
  serverList = zip.data;
  assert.equal(serverList.length, 2);
  assert.equal((await call('GET', '/ombrix/version?code=acct-1', { expect: 200 })).json().data, 42);
  assert.equal((await call('GET', '/ombrix/whois', { expect: 200 })).json().data.country, 'Germany');
  const promo = (await call('GET', '/ombrix/promo?code=acct-1&times=2', { expect: 200 })).json().data;
  assert.equal(promo.url, 'https://127.0.0.1/promo');
  await call('GET', '/ombrix/promo-window?code=acct-1&times=2', { expect: 200 });
  await call('GET', '/ombrix/get-timezones', { expect: 200 });
  assert.equal((await call('GET', '/ombrix/code', { expect: 200 })).json().data, 'stored-account-key');
  assert.deepEqual((await call('GET', '/ombrix/options', { expect: 200 })).json().data.protocols, ['udp', 'tcp']);
  await call('GET', '/ombrix/pf_on?code=acct-1', { expect: 200 });
  await call('GET', '/ombrix/pf_off?code=acct-1', { expect: 200 });

  assert.deepEqual((await call('POST', '/ombrix/pinger', { ...json([]), expect: 200 })).json(), { data: [], status: 'ok' });
  await call('POST', '/ombrix/pinger?ip=127.0.0.77&force=1', { ...json(serverList), expect: 200 });
  await call('POST', '/ombrix/pinger', { body: 'null', expect: 200 });
  for (const body of ['{"name":"not a list"}', 'not json', '[{"tcp":"yes"}]']) {
    const answer = await call('POST', '/ombrix/pinger', { body, expect: 400 });
    assert.equal(answer.json().error, 'Pinger JSON decode error');
  }
  // A body the server cannot read in full is the route's own "Pinger data error".
  const unread = await call('POST', '/ombrix/pinger', { headers: { 'Content-Length': '9000000' }, expect: 400 });
  assert.equal(unread.json().error, 'Pinger data error');
});

test('kill switch routes', async () => {
  await call('GET', '/killswitch/status', { expect: 200 });
  await call('GET', '/killswitch/config', { expect: 200 });
  await call('GET', '/killswitch/enable?start=yes', { expect: 200 });
  await call('GET', '/killswitch/enable', { expect: 200 });
  await call('GET', '/killswitch/disable', { expect: 200 });
  site.scriptTools({ 'cmd.exe': [{ args: ['/c', 'netsh advfirewall reset'], stdout: 'failed\n', exit: 1 }] });
  const failed = await call('GET', '/killswitch/disable?end=yes', { expect: 500 });
  assert.match(failed.json().error, /.+/);
  site.scriptTools({ 'cmd.exe': [] });
  await call('GET', '/killswitch/disable?end=yes', { expect: 200 });
});

// The OpenVPN configuration texts: no numeric "remote" line, so nothing is probed first.
const udpConfig = 'client\ndev tun\nproto udp\n';
const tcpConfig = 'client\ndev tun\nproto tcp\n';

function openvpnRun(lines) {
  site.scriptTools({ 'openvpn.exe': [{ hang: true, lines: lines.map((l) => ({ after_ms: 50, stdout: `${l}\n` })) }] });
}

async function profileGone(id) {
  await waitUntil(async () => !(id in (await call('GET', '/vpn/status', { expect: 200 })).json()), `profile ${id} to be removed`);
}

test('VPN routes: start, status, connected, stop', async () => {
  assert.deepEqual((await call('GET', '/vpn/status', { expect: 200 })).json(), {});
  assert.deepEqual((await call('GET', '/vpn/connected', { expect: 200 })).json(), { status: false });

  openvpnRun(['Outgoing Control Channel Authentication: Using 160 bit message hash', 'Initialization Sequence Completed']);
  const from = watcher.messages.length;
  const profile = {
    id: 'openapi-main',
    data_udp: udpConfig,
    data_tcp: '',
    username: 'user',
    password: 'secret',
    reconnect: false,
    timeout: true,
    settings: { customDns: true, dns: '10.8.0.1', hideVpnUsage: true, blockIpv6Leak: true, protocol: 'udp', killSwitch: false, ip: '127.0.0.1:1194' },
  };
  await call('POST', '/vpn/start', { ...json(profile), expect: 200 });
  await watcher.waitFor(ofType('connected'), 'connected', from);
  await watcher.waitFor(ofType('clearing-dns'), 'clearing-dns', from);
  await watcher.waitFor(ofType('update', (m) => m.data.id === 'openapimain' && m.data.status === 'connected'), 'the connected profile', from);
  await watcher.waitFor(ofType('state', (m) => m.data === 'connected' && m.location), 'the watcher announcing connected', from);
  const status = (await call('GET', '/vpn/status', { expect: 200 })).json();
  assert.deepEqual(Object.keys(status), ['openapimain']);
  assert.equal(status.openapimain.status, 'connected');
  assert.deepEqual((await call('GET', '/vpn/connected', { expect: 200 })).json(), { status: true });

  // Stopped by the identifier as registered, not as sent.
  const missing = await call('DELETE', '/vpn/stop', { ...json({ id: 'openapi-main' }), expect: 500 });
  assert.deepEqual(missing.json(), { error: 'Profile not found', status: 'error' });
  const stopFrom = watcher.messages.length;
  await call('DELETE', '/vpn/stop', { ...json({ id: 'openapimain' }), expect: 200 });
  await watcher.waitFor(ofType('disconnecting'), 'disconnecting', stopFrom);
  await watcher.waitFor(ofType('disconnected'), 'disconnected', stopFrom);
  await profileGone('openapimain');
});

test('VPN routes: bodies that are no profile, a refused configuration, a launch that fails', async () => {
  for (const body of ['not json', '[1]', '{"id":5}', '{"id":"x","settings":"udp"}', '{"id":"x","timeout":"yes"}']) {
    await call('POST', '/vpn/start', { headers: { 'Content-Type': 'application/json' }, body, expect: 400 });
    await call('DELETE', '/vpn/stop', { headers: { 'Content-Type': 'application/json' }, body, expect: 400 });
  }
  const badDns = { id: 'dns', data_udp: udpConfig, settings: { protocol: 'udp', customDns: true, dns: '10.8.0.1 --up evil' } };
  await call('POST', '/vpn/start', { ...json(badDns), expect: 400 });
  await call('POST', '/vpn/start', { ...json({ id: 'nul', data_udp: 'client\n\u0000\n', settings: { protocol: 'udp' } }), expect: 400 });

  // No OpenVPN program: the launch fails, 500 with an empty body.
  fs.renameSync(site.openvpn, `${site.openvpn}.away`);
  try {
    const from = watcher.messages.length;
    await call('POST', '/vpn/start', { ...json({ id: 'nolaunch', data_udp: udpConfig, settings: { protocol: 'udp' } }), expect: 500 });
    await watcher.waitFor(ofType('disconnected'), 'disconnected after the failed launch', from);
  } finally {
    fs.renameSync(`${site.openvpn}.away`, site.openvpn);
  }
  await profileGone('nolaunch');
});

test('VPN events: output, auth_error, inactive, connection_failure', async () => {
  let from = watcher.messages.length;
  openvpnRun(['AUTH_FAILED', 'Inactivity timeout (--ping-restart), restarting']);
  await call('POST', '/vpn/start', { ...json({ id: 'flaky', data_udp: udpConfig, settings: { protocol: 'udp' } }), expect: 200 });
  await watcher.waitFor(ofType('output', (m) => m.data.id === 'flaky' && m.data.output.includes('AUTH_FAILED')), 'the output line', from);
  await watcher.waitFor(ofType('auth_error', (m) => m.data.id === 'flaky'), 'auth_error', from);
  await watcher.waitFor(ofType('inactive', (m) => m.data.id === 'flaky'), 'inactive', from);
  await profileGone('flaky');

  from = watcher.messages.length;
  openvpnRun(Array(5).fill('Connection reset by peer (WSAECONNRESET) (code=10054)'));
  await call('POST', '/vpn/start', { ...json({ id: 'failing', data_tcp: tcpConfig, settings: { protocol: 'auto' } }), expect: 200 });
  await watcher.waitFor(ofType('connection_failure', (m) => m.data.id === 'failing'), 'connection_failure', from);
  await profileGone('failing');
});

test('VPN: a start waiting for an unreachable server ends with a stop', async () => {
  const from = watcher.messages.length;
  const config = `client\nproto tcp\nremote 127.0.0.1 ${await closedPort()}\n`;
  const pending = call('POST', '/vpn/start', { ...json({ id: 'waiting', data_tcp: config, settings: { protocol: 'tcp' } }) });
  const attempt = await watcher.waitFor(ofType('conattempt'), 'a connection attempt', from);
  assert.equal(attempt.data, 1);
  await call('DELETE', '/vpn/stop', { ...json({ id: 'waiting' }), expect: 200 });
  const started = await pending;
  assert.equal(started.status, 200);
  assert.deepEqual(started.json(), { status: 'ok' });
  await profileGone('waiting');

  // "/stop" stops every profile.
  openvpnRun(['Initialization Sequence Completed']);
  const run = watcher.messages.length;
  await call('POST', '/vpn/start', { ...json({ id: 'all1', data_udp: udpConfig, settings: { protocol: 'udp' } }), expect: 200 });
  await watcher.waitFor(ofType('connected'), 'connected', run);
  assert.equal((await call('POST', '/stop', { expect: 200 })).text, 'null');
  await profileGone('all1');
  assert.equal((await call('POST', '/stop', { expect: 200 })).text, 'null');
});

test('Tor routes: start, a page through it, stop, a start that times out', async () => {
  site.scriptTools({
    'tor.exe': [{ hang: true, lines: [{ stdout: 'Bootstrapped 100% (done): Done\n' }, { stdout: 'Tor has successfully opened a circuit. Looks like client functionality is working.\n' }] }],
  });
  let from = watcher.messages.length;
  const started = await call('GET', '/tor/start', { expect: 200 });
  assert.equal(started.text, '');
  await watcher.waitFor(ofType('update', (m) => m.data.status === 'connected'), "Tor's update", from);
  await watcher.waitFor(ofType('output', (m) => m.data.id === ''), "Tor's output", from);

  const page = await call('GET', `/tor/page?url=${encodeURIComponent(tor.pageUrl('/page'))}`, { expect: 200 });
  assert.equal(page.text, '<p>through the stand-in</p>');
  // The page's own status does not matter.
  assert.equal((await call('GET', `/tor/page?url=${encodeURIComponent(tor.pageUrl('/missing'))}`, { expect: 200 })).text, 'no such page');
  assert.equal((await call('GET', '/tor/page?url=not%20a%20url', { expect: 500 })).text, '');
  await call('GET', '/tor/page', { expect: 500 });

  from = watcher.messages.length;
  await call('GET', '/tor/stop', { expect: 200 });
  await watcher.waitFor(ofType('update', (m) => m.data.status === 'disconnected'), "Tor's update after the stop", from);

  // A Tor that never gets ready: its start limit ends it.
  site.scriptTools({ 'tor.exe': [{ hang: true }] });
  from = watcher.messages.length;
  await call('GET', '/tor/start', { expect: 200 });
  await watcher.waitFor(ofType('timeout_error'), 'timeout_error', from);
  await watcher.waitFor(ofType('update', (m) => m.data.status === 'disconnected'), "Tor's update after the time limit", from);
});

test('a route group past its waiting room answers 503 "busy"', async () => {
  // "/tor/page" runs 4 pages at once and lets 32 wait; pages whose SOCKS connection is never
  // answered hold their places.
  tor.hang(true);
  const target = `/tor/page?url=${encodeURIComponent(tor.pageUrl('/page'))}`;
  const answers = [];
  const requests = Array.from({ length: 40 }, () =>
    fetchRaw({ method: 'GET', target, key: site.key }).then((a) => {
      answers.push(a);
      return a;
    }),
  );
  await waitUntil(() => answers.filter((a) => a?.status === 503).length >= 4, 'four requests refused as busy');
  tor.hang(false);
  tor.release();
  const all = await Promise.all(requests);
  for (const answer of all) judge('GET', target, answer);
  assert.ok(all.every((a) => [200, 500, 503].includes(a.status)), JSON.stringify(all.map((a) => a.status)));
});

test('provider routes with the provider gone', async () => {
  await site.stopStandIn();
  for (const target of ['/ombrix/version?code=a', '/ombrix/whois', '/ombrix/zip?code=a', '/ombrix/promo?code=a&times=1',
    '/ombrix/promo-window?code=a&times=1', '/ombrix/get-timezones', '/ombrix/pf_on?code=a', '/ombrix/pf_off?code=a']) {
    const answer = await call('GET', target, { expect: 500 });
    assert.match(answer.json().error, /.+/);
  }
  assert.deepEqual((await call('GET', '/ombrix/options', { expect: 200 })).json(), { data: {}, status: 'ok' });
  const failed = await call('GET', '/killswitch/enable?start=yes', { expect: 500 });
  assert.equal(failed.json().status, 'error');
  assert.deepEqual((await call('GET', '/net-status', { expect: 200 })).json(), { status: 'offline' });
  // A new stream is greeted all the same, with no location to follow.
  const late = new EventStream();
  await late.ready;
  await late.waitFor(ofType('state'), 'the greeting without a provider');
  late.close();
});

test('"/restart" ends the process without an answer', async () => {
  const { raw } = await exchange(`GET /restart HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${site.key}\r\n\r\n`);
  assert.equal(raw.length, 0, `an answer to /restart: ${raw.toString().slice(0, 200)}`);
  assert.equal(api.operation('GET', '/restart')['x-no-answer'], true, 'the document says that /restart answers');
  const exit = await site.service.exitInfo;
  assert.deepEqual(exit, { code: 0, signal: null });
  note('GET', '/restart', 0, 'GET /restart default');
});

test('the event stream sent only messages that the document describes, of every documented type', () => {
  assert.deepEqual(eventProblems, []);
  const documented = Object.keys(api.websocket()['server-messages']['by-type']);
  assert.deepEqual(documented.filter((t) => !eventTypes.has(t)), [], 'documented event types never seen');
});

// Answers that the test cannot bring about, by the component that describes them.
const kNotDriven = {
  '#/components/responses/Fault': 'a fault inside a handler',
  '#/components/responses/Panic': 'a fault inside a provider route',
};

test('every documented path was driven, with every answer the document gives for it', (t) => {
  const documentedPaths = Object.keys(doc.paths);
  for (const { method, path: p } of operations) {
    const statuses = [...seen.keys()].filter((k) => k.startsWith(`${method} ${p} `)).map((k) => `${k.split(' ')[2]}x${seen.get(k)}`);
    t.diagnostic(`${method} ${p}: ${statuses.join(' ')}`);
  }
  const drivenPaths = new Set([...handled].map((r) => r.split(' ')[1]));
  assert.deepEqual(documentedPaths.filter((p) => !drivenPaths.has(p)), [], 'documented paths never driven');
  assert.deepEqual(operations.map((o) => `${o.method} ${o.path}`).filter((r) => !handled.has(r)), [], 'operations never driven');
  assert.deepEqual(operations.map((o) => `${o.method} ${o.path}`).filter((r) => !refused.has(r)), [], 'operations never refused 401');

  const missing = [];
  for (const { method, path: p, op } of operations) {
    for (const [code, response] of Object.entries(op.responses)) {
      const ref = response.$ref;
      if (kNotDriven[ref]) continue;
      // The shared answers are driven on some routes, checked below.
      if (['#/components/responses/Unauthorized', '#/components/responses/Busy', '#/components/responses/BodyTooLarge'].includes(ref)) continue;
      if (!seen.has(`${method} ${p} ${code}`)) missing.push(`${method} ${p} ${code}`);
    }
  }
  assert.deepEqual(missing, [], 'documented answers never seen');
  for (const key of ['GET /tor/page 503', 'POST /configuration 413', 'unmatched 404', 'server 400', 'server 431']) {
    assert.ok(seen.has(key), `never seen: ${key}`);
  }
});
