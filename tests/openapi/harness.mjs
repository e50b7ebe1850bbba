// The built vpnombrix-service in a temporary root, as the end-to-end tests run it: the binary
// copied to <root>/bin beside a development deployment.json, the machine folder, ProgramData
// and TMPDIR in the root, the fake tool (tests/fixtures/fake_tool.cpp) installed as every
// outside program the service runs, and the provider stand-in program
// (tests/windows/provider_stand_in_main.cpp) as the provider's API over TLS. Besides, a SOCKS5
// stand-in for Tor's SOCKS port and a page server behind it, so that "/tor/page" can fetch a
// page. Everything listens on 127.0.0.1 only; the service on its fixed port 14245.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const kServicePort = 14245;

// Polls until fn() is truthy (returning its value) or the deadline passes (throwing what).
export async function waitUntil(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`waited ${ms} ms in vain for ${what}`);
    await sleep(25);
  }
}

function connectable(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

// A loopback port that nothing listens on (taken from the system, then let go).
export function closedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// ---------------------------------------------------------------------------------------------
// HTTP exchanges on raw sockets: the request goes out byte for byte as written, and the answer
// is read to the connection's end, so that its head is seen as sent.

// Sends text (one request, or anything) and reads until the server closes. Resolves
// {raw: Buffer}; rejects when the server has not closed within ms.
export function exchange(bytes, ms = 60000) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const socket = net.connect({ host: '127.0.0.1', port: kServicePort });
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no end of the answer within ${ms} ms to ${String(bytes).split('\r\n')[0]}`));
    }, ms);
    socket.on('connect', () => socket.write(bytes));
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', (e) => {
      // A reset after the answer (the server closed with unread request bytes) ends it too.
      if (e.code === 'ECONNRESET' || e.code === 'EPIPE') return;
      clearTimeout(timer);
      reject(e);
    });
    socket.on('close', () => {
      clearTimeout(timer);
      resolve({ raw: Buffer.concat(chunks) });
    });
  });
}

function dechunk(body) {
  const out = [];
  let at = 0;
  for (;;) {
    const eol = body.indexOf('\r\n', at);
    if (eol < 0) throw new Error('chunked body cut short');
    const size = parseInt(body.subarray(at, eol).toString('latin1').split(';')[0], 16);
    if (Number.isNaN(size)) throw new Error('bad chunk size');
    at = eol + 2;
    if (size === 0) return Buffer.concat(out);
    out.push(body.subarray(at, at + size));
    at += size + 2;
  }
}

// Parses one answer: {status, headers (lower-case names; a repeated header joined by ", "),
// body: Buffer, extra: bytes after the answer's end}. Null for no bytes at all.
export function parseAnswer(raw, { head = false } = {}) {
  if (raw.length === 0) return null;
  const end = raw.indexOf('\r\n\r\n');
  if (end < 0) throw new Error(`an answer without the end of its head: ${raw.toString('latin1').slice(0, 200)}`);
  const lines = raw.subarray(0, end).toString('latin1').split('\r\n');
  const m = /^HTTP\/1\.[01] (\d{3})(?: .*)?$/.exec(lines[0]);
  if (!m) throw new Error(`not a status line: ${lines[0]}`);
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    const name = line.slice(0, colon).trim().toLowerCase();
    const value = line.slice(colon + 1).trim();
    headers[name] = name in headers ? `${headers[name]}, ${value}` : value;
  }
  let rest = raw.subarray(end + 4);
  let body = rest;
  let extra = Buffer.alloc(0);
  const status = Number(m[1]);
  if (head || status === 101 || status === 204 || status === 304) {
    body = Buffer.alloc(0);
    extra = rest;
  } else if ((headers['transfer-encoding'] ?? '').toLowerCase() === 'chunked') {
    body = dechunk(rest);
  } else if (headers['content-length'] !== undefined) {
    const length = Number(headers['content-length']);
    body = rest.subarray(0, length);
    extra = rest.subarray(length);
  }
  return { status, headers, body, extra };
}

// One request, with "Connection: close" unless headers give a Connection header. key: the
// access key (null: no Authorization header); headers: further header lines; body: a string
// or Buffer (sent with its Content-Length).
export async function fetchRaw({ method, target, key = null, headers = {}, body = undefined, ms }) {
  let text = `${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1:${kServicePort}\r\n`;
  // Every exchange ends with the connection, unless the request names its own (an upgrade).
  if (!Object.keys(headers).some((name) => name.toLowerCase() === 'connection')) text += 'Connection: close\r\n';
  if (key !== null) text += `Authorization: Bearer ${key}\r\n`;
  for (const [name, value] of Object.entries(headers)) text += `${name}: ${value}\r\n`;
  const payload = body === undefined ? Buffer.alloc(0) : Buffer.from(body);
  const ownLength = Object.keys(headers).some((name) => name.toLowerCase() === 'content-length');
  if (!ownLength && (body !== undefined || method === 'POST' || method === 'DELETE')) {
    text += `Content-Length: ${payload.length}\r\n`;
  }
  const { raw } = await exchange(Buffer.concat([Buffer.from(`${text}\r\n`, 'latin1'), payload]), ms);
  return parseAnswer(raw, { head: method === 'HEAD' });
}

// ---------------------------------------------------------------------------------------------
// Stand-ins for Tor's SOCKS port and a web page behind it.

export class TorStandIn {
  async start() {
    this.hanging = false;
    this.held = new Set();
    this.pages = http.createServer((req, res) => {
      if (req.url === '/page') {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end('<p>through the stand-in</p>');
      } else {
        res.writeHead(404, { 'Content-Type': 'text/html' });
        res.end('no such page');
      }
    });
    await new Promise((r) => this.pages.listen(0, '127.0.0.1', r));
    this.socks = net.createServer((client) => this.serve(client));
    await new Promise((r) => this.socks.listen(0, '127.0.0.1', r));
    this.connections = 0;
  }

  get socksAddress() {
    return `127.0.0.1:${this.socks.address().port}`;
  }
  pageUrl(p) {
    return `http://127.0.0.1:${this.pages.address().port}${p}`;
  }

  // While hanging, connections are accepted and never answered (held until release).
  hang(on) {
    this.hanging = on;
  }
  release() {
    for (const s of this.held) s.destroy();
    this.held.clear();
  }

  serve(client) {
    this.connections++;
    client.on('error', () => {});
    if (this.hanging) {
      this.held.add(client);
      client.on('close', () => this.held.delete(client));
      return;
    }
    let buffered = Buffer.alloc(0);
    let stage = 'greeting';
    const onData = (d) => {
      buffered = Buffer.concat([buffered, d]);
      if (stage === 'greeting') {
        if (buffered.length < 2 || buffered.length < 2 + buffered[1]) return;
        buffered = buffered.subarray(2 + buffered[1]);
        client.write(Buffer.from([5, 0]));
        stage = 'request';
      }
      if (stage === 'request') {
        if (buffered.length < 5) return;
        const atyp = buffered[3];
        let host;
        let at;
        if (atyp === 1) {
          if (buffered.length < 10) return;
          host = [...buffered.subarray(4, 8)].join('.');
          at = 8;
        } else if (atyp === 3) {
          const n = buffered[4];
          if (buffered.length < 5 + n + 2) return;
          host = buffered.subarray(5, 5 + n).toString('latin1');
          at = 5 + n;
        } else {
          client.end(Buffer.from([5, 8, 0, 1, 0, 0, 0, 0, 0, 0]));
          return;
        }
        const port = buffered.readUInt16BE(at);
        const rest = buffered.subarray(at + 2);
        stage = 'piping';
        client.off('data', onData);
        // Only the page server is ever reached: anything else is refused.
        if (host !== '127.0.0.1' || port !== this.pages.address().port) {
          client.end(Buffer.from([5, 5, 0, 1, 0, 0, 0, 0, 0, 0]));
          return;
        }
        const upstream = net.connect({ host, port }, () => {
          client.write(Buffer.from([5, 0, 0, 1, 127, 0, 0, 1, 0, 0]));
          if (rest.length) upstream.write(rest);
          client.pipe(upstream);
          upstream.pipe(client);
        });
        upstream.on('error', () => client.destroy());
      }
    };
    client.on('data', onData);
  }

  async stop() {
    this.release();
    await new Promise((r) => this.socks.close(r));
    this.pages.closeAllConnections?.();
    await new Promise((r) => this.pages.close(r));
  }
}

// ---------------------------------------------------------------------------------------------
// The service, its fake tools and the provider stand-in.

export class Site {
  // programs: {service, fakeTool, standIn, deployment (the development settings file)}.
  constructor(programs) {
    this.programs = programs;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'vpnombrix-openapi-'));
    this.script = {};
    this.children = [];
  }

  dir(...names) {
    return path.join(this.root, ...names);
  }

  // Installs the fake tool under name in dir.
  install(name, dir) {
    fs.mkdirSync(dir, { recursive: true });
    const target = path.join(dir, name);
    fs.rmSync(target, { force: true });
    fs.copyFileSync(this.programs.fakeTool, target);
    fs.chmodSync(target, 0o755);
    return target;
  }

  // Replaces the rules of one tool (see fake_tool.cpp), or of several: {name: [rules]}.
  scriptTools(rules) {
    Object.assign(this.script, rules);
    fs.writeFileSync(path.join(this.fakeDir, 'script.json'), JSON.stringify(this.script));
  }

  // The calls the fake tools recorded so far.
  toolCalls() {
    const file = path.join(this.fakeDir, 'calls.jsonl');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  log() {
    const file = this.dir('dev', 'log', 'vpnombrix.log');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  }

  startChild(program, args, env, name) {
    const out = fs.openSync(this.dir(`${name}.out`), 'a');
    const child = spawn(program, args, { env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    child.exitInfo = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    child.on('error', () => {});
    this.children.push(child);
    return child;
  }

  async start({ tor }) {
    for (const d of ['bin', 'machine', 'programdata/VPNOmbrix', 'tmp', 'fake/bin', 'windir/System32/wbem', 'provider']) {
      fs.mkdirSync(this.dir(d), { recursive: true });
    }
    this.fakeDir = this.dir('fake');
    this.scriptTools({});
    const bin = this.dir('bin');
    fs.copyFileSync(this.programs.service, path.join(bin, 'vpnombrix-service'));
    fs.chmodSync(path.join(bin, 'vpnombrix-service'), 0o755);
    // Where the service looks for its tools: OpenVPN and Tor beside it (development mode),
    // the command interpreter and the driver tools under windir, the others on the search path
    // ("cp" and "rm" too: the launch-agent routes name fixed macOS paths).
    this.openvpn = this.install('openvpn.exe', path.join(bin, 'tools', 'win', 'openvpn'));
    this.install('tor.exe', path.join(bin, 'tools', 'win', 'tor'));
    this.install('cmd.exe', this.dir('windir', 'System32'));
    this.install('driverquery.exe', this.dir('windir', 'System32'));
    this.install('WMIC.exe', this.dir('windir', 'System32', 'wbem'));
    for (const name of ['PowerShell', 'systemsetup', 'taskkill.exe', 'tasklist.exe', 'tzutil', 'cp', 'rm']) {
      this.install(name, this.dir('fake', 'bin'));
    }

    // The provider stand-in on a free port, its test authority trusted by the deployment.
    const settings = JSON.parse(fs.readFileSync(this.programs.deployment, 'utf8'));
    this.clientKey = settings.client_key;
    this.standIn = this.startChild(
      this.programs.standIn,
      [this.dir('provider'), '0', settings.client_key, settings.cipher_key_hex, settings.cipher_iv_hex],
      process.env,
      'provider',
    );
    const portFile = this.dir('provider', 'port');
    await waitUntil(() => fs.existsSync(portFile), 'the provider stand-in to listen');
    this.provider = `127.0.0.1:${fs.readFileSync(portFile, 'utf8').trim()}`;
    const down = `127.0.0.1:${await closedPort()}`;
    const deployment = {
      ...settings,
      api_addresses: [this.provider],
      provider_address: down,
      resolver_address: down,
      self_test_addresses: [this.provider, down],
      provider_trust_anchor: this.dir('provider', 'ca.pem'),
    };
    fs.writeFileSync(path.join(bin, 'deployment.json'), JSON.stringify(deployment, null, 2));
    // The account code that "/ombrix/code" reads.
    fs.writeFileSync(this.dir('programdata', 'vokey.tmp'), 'stored-account-key');

    const env = {
      ...process.env,
      PATH: `${this.dir('fake', 'bin')}:${process.env.PATH}`,
      FAKE_TOOL_DIR: this.fakeDir,
      VPNOMBRIX_MACHINE_DIR: this.dir('machine'),
      ProgramData: this.dir('programdata'),
      TMPDIR: this.dir('tmp'),
      windir: this.dir('windir'),
      'PROGRAMFILES(X86)': '',
      VPNOMBRIX_TEST_TOR_SOCKS: tor.socksAddress,
      // Tor's start limit: the fake tor that never prints its ready line is given up on.
      VPNOMBRIX_TEST_TOR_START_MS: '3000',
      VPNOMBRIX_TEST_TOR_PAGE_MS: '30000',
    };
    this.service = this.startChild(path.join(bin, 'vpnombrix-service'), ['-dev'], env, 'service');
    await waitUntil(async () => {
      if (this.service.exitCode !== null) throw new Error(`the service ended: ${this.serviceOutput()}`);
      return connectable(kServicePort);
    }, 'the service to listen on 14245');
    this.listeningSince = Date.now();
    this.key = fs.readFileSync(this.dir('dev', 'auth'), 'utf8').trim();
  }

  serviceOutput() {
    const file = this.dir('service.out');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').slice(-4000) : '';
  }

  async stopStandIn() {
    this.standIn.kill('SIGTERM');
    await this.standIn.exitInfo;
  }

  async stop() {
    for (const child of this.children) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
        await child.exitInfo;
      }
    }
    // Fake OpenVPN and Tor runs that the service left behind: only processes whose program is
    // one of this root's copies of the fake tool.
    for (const call of this.toolCalls()) {
      let exe = '';
      try {
        exe = fs.readlinkSync(`/proc/${call.pid}/exe`);
      } catch {
        continue;
      }
      if (!exe.startsWith(`${this.root}/`)) continue;
      try {
        process.kill(call.pid, 'SIGKILL');
      } catch {
        // Gone meanwhile.
      }
    }
    if (!process.env.VPNOMBRIX_KEEP_TEST_ROOT) fs.rmSync(this.root, { recursive: true, force: true });
  }
}
