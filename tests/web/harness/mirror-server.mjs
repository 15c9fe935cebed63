// A loopback stand-in for the distribution server's tool mirror: serves a
// manifest and the ZIP packages that a test builds, on 127.0.0.1.

import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A stored (uncompressed) ZIP of {name, data, mode} entries; mode is the
// Unix mode with its file-type bits (0o100755 for an executable).
export function makeZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const { name, data, mode = 0o100644 } of entries) {
    const nameBuf = Buffer.from(name, 'utf8');
    const body = Buffer.from(data);
    const crc = crc32(body);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // UTF-8 names
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(body.length, 18);
    local.writeUInt32LE(body.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    locals.push(local, nameBuf, body);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4); // made on Unix
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(body.length, 20);
    central.writeUInt32LE(body.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE((mode << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, nameBuf);
    offset += local.length + nameBuf.length + body.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

export const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');

// Serves "/sd/kelvaro_dependencies/version.json" for `platform` and each
// package beside it; `publish` replaces what is offered.
export async function startMirror() {
  let files = new Map();
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    const body = files.get(req.url);
    if (!body) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Length': body.length });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const base = '/sd/kelvaro_dependencies/';
  return {
    origin,
    requests,
    // packages: {tool: {version, fileName, zip, executables}}
    publish(platform, packages) {
      files = new Map();
      const entries = {};
      for (const [tool, p] of Object.entries(packages)) {
        entries[tool] = {
          version: p.version,
          fileName: p.fileName,
          sha256: p.sha256 ?? sha256(p.zip),
          executables: p.executables,
          size: p.zip.length,
        };
        files.set(base + encodeURIComponent(p.fileName), p.zip);
      }
      files.set(base + 'version.json', Buffer.from(JSON.stringify({ schemaVersion: 1, platforms: { [platform]: entries } })));
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The manifest's platform key of this machine.
export const MIRROR_PLATFORM = process.arch === 'arm64' ? 'linux-aarch64' : 'linux-x86_64';
