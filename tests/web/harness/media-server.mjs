// A small real media file (made with ffmpeg) served from 127.0.0.1, for
// downloads by Debian's yt-dlp through its generic extractor.

import { execFileSync } from 'node:child_process';
import { readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';

export function makeClip(dir, name = 'clip.mp4') {
  const file = path.join(dir, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc=duration=2:size=160x90:rate=10',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', file], { stdio: ['ignore', 'ignore', 'inherit'] });
  return file;
}

// Serves `file` under /<its name>; other paths answer 404.
export async function serveFile(file, { chunk = 64 * 1024, delayMs = 0 } = {}) {
  const body = readFileSync(file);
  const name = `/${path.basename(file)}`;
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname !== name) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': statSync(file).size });
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    for (let i = 0; i < body.length; i += chunk) {
      if (res.destroyed) return;
      res.write(body.subarray(i, i + chunk));
      if (delayMs) await new Promise((r) => setTimeout(r, delayMs));
    }
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}${name}`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    }),
  };
}
