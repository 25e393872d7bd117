// Whole-file reads from the page: `window.__VORN__.fs.readFile` of a 64 MiB file (the bytes come back
// as one binary body) against `cat file > /dev/null`, in one run. For each round it prints the time
// and the peak resident memory of the shell and of its web process while the read runs (sampled every
// 10 ms, above what each held before the read), and cat's own time and peak memory; then the ratios.
//
// Usage: node bench/fs_read_page.mjs <shell binary> [size in MiB] [rounds]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startShellSession } from '../e2e/lib/session.js';
import { descendants } from '../e2e/lib/sidecars.js';
import { writeBenchFile } from './bench_file.mjs';

const [shell, sizeArg, roundsArg] = process.argv.slice(2);
if (!shell) {
  console.error('usage: node bench/fs_read_page.mjs <shell binary> [size in MiB] [rounds]');
  process.exit(2);
}
const sizeMiB = Number(sizeArg || 64);
const rounds = Number(roundsArg || 3);
const { dir, file, bytes, lastByte } = writeBenchFile('vorn-fs-read-bench-', 'big.bin', sizeMiB);
const MiB = 1 << 20;

/** Resident memory of a process in bytes (0 when it is gone). */
function rss(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

/** `cat file > /dev/null`: seconds and cat's peak resident memory in bytes. */
function catRun() {
  const report = path.join(dir, 'time.txt');
  const t0 = process.hrtime.bigint();
  execFileSync('/usr/bin/time', ['-f', '%M', '-o', report, 'cat', file], { stdio: ['ignore', 'ignore', 'inherit'] });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  return { seconds, peak: Number(fs.readFileSync(report, 'utf8').trim().split('\n').pop()) * 1024 };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const session = await startShellSession({ shell, requestTimeoutMs: 600000 });
const results = [];
try {
  await session.browser.setTimeout({ script: 600000 });
  const [shellPid] = descendants(session.driver.pid, 'vorn-suite-shel');
  if (!shellPid) throw new Error('the shell process was not found');
  const webPids = () => descendants(shellPid, 'WebKitWebProces');
  execFileSync('sh', ['-c', 'cat "$1" > /dev/null', 'sh', file]); // warm the page cache
  for (let r = 0; r < rounds; r++) {
    const web = webPids();
    const base = { shell: rss(shellPid), web: web.reduce((a, p) => a + rss(p), 0) };
    const peak = { ...base };
    const sampler = setInterval(() => {
      peak.shell = Math.max(peak.shell, rss(shellPid));
      peak.web = Math.max(peak.web, web.reduce((a, p) => a + rss(p), 0));
    }, 10);
    const out = await session.browser.executeAsync(
      (filePath, done) => {
        const t0 = performance.now();
        window.__VORN__.fs.readFile(filePath).then(
          (b) => {
            // One byte checked far into the file, so the data is the file's.
            const seconds = (performance.now() - t0) / 1000;
            const size = b.length;
            const probe = b[b.length - 1];
            // The same file as one body through the asset scheme: what the page's fetch itself costs.
            const t1 = performance.now();
            fetch(window.__VORN_INTERNALS__.convertFileSrc(filePath, 'asset'))
              .then((r) => r.arrayBuffer())
              .then((a) => done({ seconds, size, probe, assetSeconds: (performance.now() - t1) / 1000, assetSize: a.byteLength }))
              .catch((e) => done({ failed: String(e) }));
          },
          (e) => done({ failed: String(e) }),
        );
      },
      file,
    );
    clearInterval(sampler);
    if (out.failed) throw new Error(out.failed);
    if (out.size !== bytes) throw new Error(`read ${out.size} of ${bytes} bytes`);
    if (out.probe !== lastByte) throw new Error('the bytes read are not the file');
    const c = catRun();
    results.push({
      seconds: out.seconds,
      shellGrowth: peak.shell - base.shell,
      webGrowth: peak.web - base.web,
      shellPeak: peak.shell,
      assetSeconds: out.assetSeconds,
      catSeconds: c.seconds,
      catPeak: c.peak,
    });
    const last = results.at(-1);
    console.log(
      `   round ${r + 1}: readFile ${last.seconds.toFixed(3)} s, shell +${(last.shellGrowth / MiB).toFixed(0)} MiB ` +
        `(peak ${(last.shellPeak / MiB).toFixed(0)} MiB), web process +${(last.webGrowth / MiB).toFixed(0)} MiB; ` +
        `asset fetch ${last.assetSeconds.toFixed(3)} s; cat ${last.catSeconds.toFixed(3)} s (peak ${(last.catPeak / MiB).toFixed(1)} MiB)`,
    );
  }
} finally {
  await session.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

const m = (key) => median(results.map((r) => r[key]));
const seconds = m('seconds');
const catSeconds = m('catSeconds');
const shellGrowth = m('shellGrowth');
const webGrowth = m('webGrowth');
const catPeak = m('catPeak');
console.log(`readFile of ${sizeMiB} MiB from the page: ${seconds.toFixed(3)} s (median of ${rounds}), ${(bytes / seconds / 1e6).toFixed(0)} MB/s`);
console.log(`cat of the same file:              ${catSeconds.toFixed(3)} s, ${(bytes / catSeconds / 1e6).toFixed(0)} MB/s`);
const assetSeconds = m('assetSeconds');
console.log(`the same file fetched through the asset scheme: ${assetSeconds.toFixed(3)} s`);
console.log(`ratio time readFile/cat: ${(seconds / catSeconds).toFixed(2)}; readFile/asset fetch: ${(seconds / assetSeconds).toFixed(2)}`);
console.log(
  `peak memory during the read, above what each held before: shell +${(shellGrowth / MiB).toFixed(0)} MiB ` +
    `(${(shellGrowth / bytes).toFixed(2)} x the file), web process +${(webGrowth / MiB).toFixed(0)} MiB ` +
    `(${(webGrowth / bytes).toFixed(2)} x the file); cat's whole peak ${(catPeak / MiB).toFixed(1)} MiB`,
);
console.log(`ratio memory (shell + web process growth)/cat peak: ${((shellGrowth + webGrowth) / catPeak).toFixed(1)}`);
