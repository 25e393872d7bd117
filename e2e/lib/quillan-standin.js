// A loopback stand-in of the Quillan cloud-archive service, for tests. It speaks the service's
// protocol (below) over plain HTTP on 127.0.0.1 and keeps its state in a data folder, so a test can
// stop and start it again and find its albums, devices and stored files as it left them.
//
// Starting it
//   From a test (Node):
//     import { startQuillanStandin } from '../lib/quillan-standin.js';
//     const service = await startQuillanStandin({ port: 0, dataDir: '/tmp/x' });
//     service.url        // "http://127.0.0.1:<port>", the address to pair with
//     await service.control('approve', { userCode, email });   // what the person does on the verify page
//     await service.close();
//   As a program (any test language): `node e2e/lib/quillan-standin.js --port 0 --data DIR`
//   prints one line, {"url":"http://127.0.0.1:<port>","pid":<pid>}, once it listens, and runs until it
//   is sent SIGTERM or SIGINT, or, with --exit-with-stdin, until its standard input closes.
//
// The protocol (JSON bodies; every failure answers {"error": <code>, "message": <sentence>})
//   POST /v1/pairings {deviceName}            201 {deviceCode, userCode, verifyUrl, expiresAt, intervalMs}
//   POST /v1/pairings/poll {deviceCode}       200 {status:"pending"}
//                                             200 {status:"approved", token, deviceId}   (once)
//                                             410 expired_pairing, 404 unknown_pairing
//   POST /v1/pairings/cancel {deviceCode}     204
//   GET  /devices/approve?code=X              the page where the person enters the code (HTML form)
//   POST /devices/approve (form userCode, email)  approves the pairing of that code
//   With "Authorization: Bearer <token>"; an unknown or revoked token answers 401 device_revoked:
//   GET    /v1/account                        200 {deviceId, email}
//   DELETE /v1/devices/current                204 (the token stops working)
//   GET    /v1/albums                         200 {albums: [{id, title}]}
//   POST   /v1/albums {title}                 201 {id, title}; 400 invalid_title
//   GET    /v1/albums/:id/originals           200 {originals: [{id, name, folderPath, sizeBytes, sha256,
//                                                  modifiedAt, status, storage}]}; 404 unknown_album
//   POST   /v1/albums/:id/originals           the file's bytes as the body, with the headers
//          X-Quillan-Name, X-Quillan-Folder (percent-encoded UTF-8), X-Quillan-Modified (ms) and
//          X-Quillan-Sha256 (hex): 201 {id, sizeBytes, sha256, status:"ready"} once the service has
//          hashed what it received; 422 checksum_mismatch when that differs from the header
//   GET    /v1/originals/:id/content          200 the bytes (206 from "Range: bytes=N-"), header
//          X-Quillan-Sha256; 409 in_deep_storage {retryAfterMs} while the file is in deep storage
//
// Test controls (never part of the real service), POST with a JSON body:
//   /_control/approve {userCode, email}       approve a pending pairing (email defaults to owner@example.test)
//   /_control/expire {userCode}               make a pending pairing lapse
//   /_control/revoke {deviceId?}              revoke one device, or every device
//   /_control/original {id, storage?, status?, corrupt?, endless?}   "deep"/"hot" storage, a status other
//                                             than "ready", serve the bytes with one byte flipped, or serve
//                                             them followed by zeros without end (no length given)
//   /_control/config {downloadDelayMs?, chunkBytes?, pairingTtlMs?, retryAfterMs?, verifyUrlBase?,
//                     misreportUploads?}
//   /_control/seed {albumTitle, files: [{name, folderPath, base64}]}   an album with stored files
//   GET /_control/state                        the whole state (pairings with their user codes too)
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const DEFAULT_CONFIG = {
  pairingTtlMs: 10 * 60 * 1000,
  intervalMs: 3000,
  downloadDelayMs: 0, // pause between chunks of a download, so a test can pause a pull mid-file
  chunkBytes: 64 * 1024,
  retryAfterMs: 1000,
  verifyUrlBase: null, // another address for the verify page (tests of the address check)
  misreportUploads: false, // answer an upload with another checksum than the one stored
};

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

function newId(prefix) {
  return `${prefix}_${crypto.randomBytes(8).toString('hex')}`;
}

function userCode() {
  const letters = 'BCDFGHJKLMNPQRSTVWXZ';
  let s = '';
  for (const b of crypto.randomBytes(8)) s += letters[b % letters.length];
  return `${s.slice(0, 4)}-${s.slice(4)}`;
}

function send(res, status, body, headers = {}) {
  if (body === undefined) {
    res.writeHead(status, headers);
    res.end();
    return;
  }
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function fail(res, status, error, message, extra = {}) {
  send(res, status, { error, message, ...extra });
}

function readBody(req, limit = 1 << 30) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (d) => {
      size += d.length;
      if (size > limit) {
        reject(new Error('too large'));
        req.destroy();
        return;
      }
      parts.push(d);
    });
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

async function readJson(req, limit = 1 << 20) {
  const body = await readBody(req, limit);
  if (body.length === 0) return {};
  try {
    const value = JSON.parse(body.toString('utf8'));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function decodeHeader(value) {
  if (typeof value !== 'string') return null;
  try {
    return decodeURIComponent(value);
  } catch {
    return null;
  }
}

export async function startQuillanStandin({ port = 0, dataDir, host = '127.0.0.1' } = {}) {
  if (!dataDir) throw new Error('startQuillanStandin needs a dataDir');
  fs.mkdirSync(path.join(dataDir, 'blobs'), { recursive: true });
  const stateFile = path.join(dataDir, 'state.json');
  const state = fs.existsSync(stateFile)
    ? JSON.parse(fs.readFileSync(stateFile, 'utf8'))
    : { pairings: [], devices: [], albums: [], originals: [] };
  const config = { ...DEFAULT_CONFIG, ...(state.config || {}) };
  const save = () => {
    state.config = config;
    fs.writeFileSync(`${stateFile}.new`, JSON.stringify(state, null, 1));
    fs.renameSync(`${stateFile}.new`, stateFile);
  };
  const blobPath = (id) => path.join(dataDir, 'blobs', id);
  let baseUrl = '';

  const storeOriginal = (albumId, { name, folderPath, modifiedAt, bytes }) => {
    const original = {
      id: newId('orig'),
      albumId,
      name,
      folderPath,
      sizeBytes: bytes.length,
      sha256: sha256(bytes),
      modifiedAt,
      status: 'ready',
      storage: 'hot',
      corrupt: false,
    };
    fs.writeFileSync(blobPath(original.id), bytes);
    state.originals.push(original);
    return original;
  };
  const publicOriginal = ({ id, name, folderPath, sizeBytes, sha256: sum, modifiedAt, status, storage }) =>
    ({ id, name, folderPath, sizeBytes, sha256: sum, modifiedAt, status, storage });

  const approve = (code, email) => {
    const pairing = state.pairings.find((p) => p.userCode === code && p.status === 'pending');
    if (!pairing || pairing.expiresAt <= Date.now()) return false;
    const device = { id: newId('dev'), token: crypto.randomBytes(32).toString('hex'), email: email || 'owner@example.test', revoked: false, name: pairing.deviceName };
    state.devices.push(device);
    pairing.status = 'approved';
    pairing.deviceId = device.id;
    save();
    return true;
  };

  const deviceOf = (req) => {
    const auth = req.headers.authorization || '';
    const m = /^Bearer (\S+)$/.exec(auth);
    if (!m) return null;
    return state.devices.find((d) => d.token === m[1] && !d.revoked) || null;
  };

  async function serveContent(req, res, original) {
    if (original.storage === 'deep') {
      original.retrievalRequested = true;
      save();
      fail(res, 409, 'in_deep_storage', 'The file is being brought out of deep storage.', { retryAfterMs: config.retryAfterMs });
      return;
    }
    let bytes = fs.readFileSync(blobPath(original.id));
    if (original.corrupt && bytes.length > 0) {
      bytes = Buffer.from(bytes);
      bytes[bytes.length >> 1] ^= 0xff;
    }
    original.downloads = (original.downloads || 0) + 1;
    let start = 0;
    const range = /^bytes=(\d+)-$/.exec(req.headers.range || '');
    if (range) {
      start = Math.min(Number(range[1]), bytes.length);
      original.rangeStarts = [...(original.rangeStarts || []), start]; // where resumed downloads began
    }
    const headers = { 'Content-Type': 'application/octet-stream', 'X-Quillan-Sha256': original.sha256 };
    if (!original.endless) headers['Content-Length'] = bytes.length - start;
    if (range) headers['Content-Range'] = `bytes ${start}-${bytes.length - 1}/${bytes.length}`;
    res.writeHead(range ? 206 : 200, headers);
    for (let at = start; at < bytes.length; at += config.chunkBytes) {
      if (res.destroyed) return;
      res.write(bytes.subarray(at, Math.min(at + config.chunkBytes, bytes.length)));
      if (config.downloadDelayMs > 0) await new Promise((r) => setTimeout(r, config.downloadDelayMs));
    }
    // A service that does not stop at the size it announced: zeros until the client goes away.
    while (original.endless && !res.destroyed) {
      if (!res.write(Buffer.alloc(config.chunkBytes))) await new Promise((r) => res.once('drain', r).once('close', r));
      if (config.downloadDelayMs > 0) await new Promise((r) => setTimeout(r, config.downloadDelayMs));
    }
    res.end();
  }

  async function control(req, res, name) {
    if (name === 'state' && req.method === 'GET') {
      send(res, 200, state);
      return;
    }
    const body = (await readJson(req, 256 << 20)) || {};
    switch (name) {
      case 'approve':
        { const ok = approve(body.userCode, body.email); send(res, ok ? 200 : 404, { ok }); }
        return;
      case 'expire':
        for (const p of state.pairings) if (!body.userCode || p.userCode === body.userCode) p.expiresAt = Date.now() - 1;
        save();
        send(res, 200, { ok: true });
        return;
      case 'revoke':
        for (const d of state.devices) if (!body.deviceId || d.id === body.deviceId) d.revoked = true;
        save();
        send(res, 200, { ok: true });
        return;
      case 'original': {
        const o = state.originals.find((x) => x.id === body.id);
        if (!o) return fail(res, 404, 'unknown_original', 'No such original.');
        for (const k of ['storage', 'status', 'corrupt', 'endless']) if (k in body) o[k] = body[k];
        save();
        send(res, 200, publicOriginal(o));
        return;
      }
      case 'config':
        for (const k of Object.keys(DEFAULT_CONFIG)) if (k in body) config[k] = body[k];
        save();
        send(res, 200, config);
        return;
      case 'seed': {
        const album = { id: newId('alb'), title: body.albumTitle || 'Seeded' };
        state.albums.push(album);
        const originals = (body.files || []).map((f) =>
          storeOriginal(album.id, { name: f.name, folderPath: f.folderPath || '', modifiedAt: f.modifiedAt || Date.now(), bytes: Buffer.from(f.base64 || '', 'base64') }));
        save();
        send(res, 200, { album, originals: originals.map(publicOriginal) });
        return;
      }
      default:
        fail(res, 404, 'not_found', 'No such control.');
    }
  }

  async function route(req, res) {
    const url = new URL(req.url, baseUrl);
    const p = url.pathname;
    const m = (re) => re.exec(p);
    let g;
    if ((g = m(/^\/_control\/(\w+)$/))) return control(req, res, g[1]);

    if (p === '/v1/pairings' && req.method === 'POST') {
      const body = await readJson(req);
      if (!body) return fail(res, 400, 'invalid_request', 'The request is not a JSON object.');
      const pairing = {
        deviceCode: crypto.randomBytes(24).toString('hex'),
        userCode: userCode(),
        deviceName: typeof body.deviceName === 'string' ? body.deviceName.slice(0, 200) : '',
        expiresAt: Date.now() + config.pairingTtlMs,
        status: 'pending',
      };
      state.pairings.push(pairing);
      save();
      const verifyBase = config.verifyUrlBase || baseUrl;
      return send(res, 201, {
        deviceCode: pairing.deviceCode,
        userCode: pairing.userCode,
        verifyUrl: `${verifyBase}/devices/approve?code=${encodeURIComponent(pairing.userCode)}`,
        expiresAt: pairing.expiresAt,
        intervalMs: config.intervalMs,
      });
    }
    if ((p === '/v1/pairings/poll' || p === '/v1/pairings/cancel') && req.method === 'POST') {
      const body = await readJson(req);
      const pairing = body && state.pairings.find((x) => x.deviceCode === body.deviceCode);
      if (p.endsWith('/cancel')) {
        if (pairing && pairing.status === 'pending') pairing.status = 'cancelled';
        save();
        return send(res, 204);
      }
      if (!pairing || pairing.status === 'cancelled' || pairing.status === 'delivered') return fail(res, 404, 'unknown_pairing', 'No such pairing.');
      if (pairing.status === 'approved') {
        const device = state.devices.find((d) => d.id === pairing.deviceId);
        pairing.status = 'delivered';
        save();
        return send(res, 200, { status: 'approved', token: device.token, deviceId: device.id });
      }
      if (pairing.expiresAt <= Date.now()) return fail(res, 410, 'expired_pairing', 'The pairing code expired.');
      return send(res, 200, { status: 'pending' });
    }
    if (p === '/devices/approve') {
      if (req.method === 'GET') {
        const code = (url.searchParams.get('code') || '').replace(/[^A-Z-]/g, '');
        const page = `<!doctype html><title>Approve a device</title><form method="post"><label>Code <input name="userCode" value="${code}"></label><label>Email <input name="email"></label><button>Approve</button></form>`;
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        return res.end(page);
      }
      const form = new URLSearchParams((await readBody(req, 1 << 16)).toString('utf8'));
      const ok = approve(form.get('userCode'), form.get('email'));
      res.writeHead(ok ? 200 : 404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end(ok ? 'Approved.' : 'That code is not pending.');
    }

    if (!p.startsWith('/v1/')) return fail(res, 404, 'not_found', 'Not found.');
    const device = deviceOf(req);
    if (!device) return fail(res, 401, 'device_revoked', 'This device is not connected.');

    if (p === '/v1/account' && req.method === 'GET') return send(res, 200, { deviceId: device.id, email: device.email });
    if (p === '/v1/devices/current' && req.method === 'DELETE') {
      device.revoked = true;
      save();
      return send(res, 204);
    }
    if (p === '/v1/albums' && req.method === 'GET') return send(res, 200, { albums: state.albums.map(({ id, title }) => ({ id, title })) });
    if (p === '/v1/albums' && req.method === 'POST') {
      const body = await readJson(req);
      const title = body && typeof body.title === 'string' ? body.title.trim() : '';
      if (!title || title.length > 200) return fail(res, 400, 'invalid_title', 'An album needs a title of 1 to 200 characters.');
      const album = { id: newId('alb'), title };
      state.albums.push(album);
      save();
      return send(res, 201, album);
    }
    if ((g = m(/^\/v1\/albums\/([\w-]+)\/originals$/))) {
      const album = state.albums.find((a) => a.id === g[1]);
      if (!album) return fail(res, 404, 'unknown_album', 'No such album.');
      if (req.method === 'GET') return send(res, 200, { originals: state.originals.filter((o) => o.albumId === album.id).map(publicOriginal) });
      if (req.method === 'POST') {
        const name = decodeHeader(req.headers['x-quillan-name']);
        const folderPath = decodeHeader(req.headers['x-quillan-folder'] ?? '');
        const claimed = String(req.headers['x-quillan-sha256'] || '').toLowerCase();
        if (!name || folderPath === null || !/^[0-9a-f]{64}$/.test(claimed)) return fail(res, 400, 'invalid_request', 'Name, folder and checksum headers are required.');
        const bytes = await readBody(req);
        if (sha256(bytes) !== claimed) return fail(res, 422, 'checksum_mismatch', 'The bytes received do not match the checksum sent.');
        const original = storeOriginal(album.id, { name, folderPath, modifiedAt: Number(req.headers['x-quillan-modified']) || null, bytes });
        save();
        const reported = config.misreportUploads ? sha256(Buffer.concat([bytes, Buffer.from('x')])) : original.sha256;
        return send(res, 201, { id: original.id, sizeBytes: original.sizeBytes, sha256: reported, status: original.status });
      }
    }
    if ((g = m(/^\/v1\/originals\/([\w-]+)\/content$/)) && req.method === 'GET') {
      const original = state.originals.find((o) => o.id === g[1]);
      if (!original) return fail(res, 404, 'unknown_original', 'No such original.');
      return serveContent(req, res, original);
    }
    return fail(res, 404, 'not_found', 'Not found.');
  }

  const server = http.createServer((req, res) => {
    route(req, res).catch((e) => {
      if (!res.headersSent) fail(res, 500, 'internal', String(e.message || e));
      else res.destroy();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  baseUrl = `http://${host}:${server.address().port}`;

  return {
    url: baseUrl,
    port: server.address().port,
    state,
    async control(name, body = {}) {
      const r = await fetch(`${baseUrl}/_control/${name}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      return r.json();
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const arg = (name) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : undefined;
  };
  const dataDir = arg('--data');
  if (!dataDir) {
    process.stderr.write('usage: quillan-standin.js --data DIR [--port N] [--exit-with-stdin]\n');
    process.exit(2);
  }
  const service = await startQuillanStandin({ port: Number(arg('--port') || 0), dataDir });
  process.stdout.write(`${JSON.stringify({ url: service.url, pid: process.pid })}\n`);
  const stop = () => service.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (process.argv.includes('--exit-with-stdin')) {
    process.stdin.on('end', stop);
    process.stdin.resume();
  }
}
