// Media streaming from the page: reads a 1 GiB file through the "media" scheme in 16 MiB ranges, the
// way a media element fetches it, against the same file through the "asset" scheme and against
// `cat file > /dev/null`, all in one run. Prints MB/s for each and the ratios.
//
// Usage: node bench/media_page.mjs <shell binary> [size in MiB] [rounds]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { startShellSession } from '../e2e/lib/session.js';
import { writeBenchFile } from './bench_file.mjs';

const [shell, sizeArg, roundsArg] = process.argv.slice(2);
if (!shell) {
  console.error('usage: node bench/media_page.mjs <shell binary> [size in MiB] [rounds]');
  process.exit(2);
}
const sizeMiB = Number(sizeArg || 1024);
const rounds = Number(roundsArg || 3);
const { dir, file, bytes } = writeBenchFile('vorn-media-bench-', 'clip.mp4', sizeMiB);

function catSeconds() {
  const t0 = process.hrtime.bigint();
  execFileSync('sh', ['-c', 'cat "$1" > /dev/null', 'sh', file]);
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const session = await startShellSession({ shell, requestTimeoutMs: 600000 });
const results = { media: [], asset: [], cat: [] };
try {
  await session.browser.setTimeout({ script: 600000 });
  catSeconds(); // warm the page cache
  for (let r = 0; r < rounds; r++) {
    for (const scheme of ['media', 'asset']) {
      const out = await session.browser.executeAsync(
        (filePath, total, scheme, done) => {
          const url = window.__VORN_INTERNALS__.convertFileSrc(filePath, scheme);
          const CHUNK = 16 * 1024 * 1024;
          (async () => {
            const t0 = performance.now();
            let read = 0;
            while (read < total) {
              const last = Math.min(read + CHUNK, total) - 1;
              const res = await fetch(url, { headers: { Range: `bytes=${read}-${last}` } });
              if (res.status !== 206) throw new Error(`${scheme}: status ${res.status} at ${read}`);
              const buf = await res.arrayBuffer();
              if (buf.byteLength === 0) throw new Error(`${scheme}: empty answer at ${read}`);
              read += buf.byteLength;
            }
            return { seconds: (performance.now() - t0) / 1000, read };
          })().then(done, (e) => done({ failed: String(e) }));
        },
        file,
        bytes,
        scheme,
      );
      if (out.failed) throw new Error(out.failed);
      if (out.read !== bytes) throw new Error(`${scheme} read ${out.read} of ${bytes} bytes`);
      results[scheme].push(bytes / out.seconds / 1e6);
    }
    results.cat.push(bytes / catSeconds() / 1e6);
    console.log(
      `   round ${r + 1}: media ${results.media.at(-1).toFixed(0)} MB/s, asset ${results.asset.at(-1).toFixed(0)} MB/s, ` +
        `cat ${results.cat.at(-1).toFixed(0)} MB/s`,
    );
  }
} finally {
  await session.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
const media = median(results.media);
const asset = median(results.asset);
const cat = median(results.cat);
console.log(`media scheme from the page: ${media.toFixed(0)} MB/s (median of ${rounds})`);
console.log(`asset scheme from the page: ${asset.toFixed(0)} MB/s`);
console.log(`cat to /dev/null:           ${cat.toFixed(0)} MB/s`);
console.log(`ratio media/asset: ${(media / asset).toFixed(2)} (target at least 0.70)`);
console.log(`ratio media/cat:   ${(media / cat).toFixed(2)}`);
