// Whole-file reads from the page: `window.__VORN__.fs.readFile` of a 64 MiB file against
// `cat file > /dev/null`, in one run, on two paths: the shell as built (the page's own process reads
// the file the shell opened for it) and the same shell without its web-process module (the shell reads
// the file and the page fetches it as one binary body from the loopback file endpoint), run from a copy
// of the binary with no module beside it. For each round it prints the time and the peak resident
// memory of the shell and of its web process while the read runs (sampled every 10 ms, above what each
// held before the read), the same file fetched through the asset scheme, and cat's own time and peak
// memory, and the bench's own read of the whole file into fresh memory; then the medians and the ratios.
//
// Usage: node bench/fs_read_page.mjs <shell binary> [size in MiB] [rounds]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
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

/** `rounds` reads in one shell session of `binary`; the rounds' figures. */
async function measure(binary, label, viaEndpoint) {
  const session = await startShellSession({ shell: binary, requestTimeoutMs: 600000 });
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
          performance.clearResourceTimings();
          const t0 = performance.now();
          window.__VORN__.fs.readFile(filePath).then(
            (b) => {
              // One byte checked far into the file, so the data is the file's.
              const seconds = (performance.now() - t0) / 1000;
              const size = b.length;
              const probe = b[b.length - 1];
              // Which path the bytes took: a fetch from the file endpoint's answers, or none.
              const endpoint = performance.getEntriesByType('resource').some((e) => e.name.includes('/answer/'));
              // The same file as one body through the asset scheme: what the page's fetch itself costs.
              const t1 = performance.now();
              fetch(window.__VORN_INTERNALS__.convertFileSrc(filePath, 'asset'))
                .then((r) => r.arrayBuffer())
                .then((a) => done({ seconds, size, probe, endpoint, assetSeconds: (performance.now() - t1) / 1000, assetSize: a.byteLength }))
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
      if (out.endpoint !== viaEndpoint) throw new Error(`${label}: the bytes ${out.endpoint ? 'came' : 'did not come'} from the file endpoint`);
      const c = catRun();
      // The whole file into fresh memory, here: what any whole read pays besides the copy cat makes.
      const t0 = process.hrtime.bigint();
      if (fs.readFileSync(file).length !== bytes) throw new Error('readFileSync read a short file');
      const freshSeconds = Number(process.hrtime.bigint() - t0) / 1e9;
      results.push({
        freshSeconds,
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
        `   ${label} round ${r + 1}: readFile ${last.seconds.toFixed(3)} s, shell +${(last.shellGrowth / MiB).toFixed(0)} MiB ` +
          `(peak ${(last.shellPeak / MiB).toFixed(0)} MiB), web process +${(last.webGrowth / MiB).toFixed(0)} MiB; ` +
          `asset fetch ${last.assetSeconds.toFixed(3)} s; cat ${last.catSeconds.toFixed(3)} s (peak ${(last.catPeak / MiB).toFixed(1)} MiB)`,
      );
    }
  } finally {
    await session.stop();
  }
  return results;
}

// The old path: a copy of the shell with no web-process module beside it (the shell looks for it next
// to its own folder), so its large byte answers go through the file endpoint.
const oldDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-fs-read-bench-shell-'));
fs.mkdirSync(path.join(oldDir, 'bin'));
const oldShell = path.join(oldDir, 'bin', path.basename(shell));
fs.copyFileSync(shell, oldShell);
fs.chmodSync(oldShell, 0o755);
let results, oldResults;
try {
  results = await measure(shell, 'page process', false);
  oldResults = await measure(oldShell, 'file endpoint', true);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(oldDir, { recursive: true, force: true });
}

const m = (rs, key) => median(rs.map((r) => r[key]));
const catSeconds = median([...results, ...oldResults].map((r) => r.catSeconds));
const catPeak = median([...results, ...oldResults].map((r) => r.catPeak));
const mb = (sec) => (bytes / sec / 1e6).toFixed(0);
const line = (label, rs) => {
  const seconds = m(rs, 'seconds');
  const shellGrowth = m(rs, 'shellGrowth');
  const webGrowth = m(rs, 'webGrowth');
  console.log(
    `${label}: ${seconds.toFixed(3)} s (median of ${rounds}), ${mb(seconds)} MB/s; ratio to cat ${(seconds / catSeconds).toFixed(1)}; ` +
      `peak memory above the start: shell +${(shellGrowth / MiB).toFixed(0)} MiB (${(shellGrowth / bytes).toFixed(2)} x the file), ` +
      `web process +${(webGrowth / MiB).toFixed(0)} MiB (${(webGrowth / bytes).toFixed(2)} x the file); ` +
      `(shell + web process growth)/cat peak ${((shellGrowth + webGrowth) / catPeak).toFixed(1)}`,
  );
  return seconds;
};
console.log(`readFile of ${sizeMiB} MiB from the page, against cat of the same file (${catSeconds.toFixed(3)} s, ${mb(catSeconds)} MB/s, peak ${(catPeak / MiB).toFixed(1)} MiB):`);
const now = line('  read by the page process     ', results);
const before = line('  through the file endpoint    ', oldResults);
const asset = median([...results, ...oldResults].map((r) => r.assetSeconds));
console.log(`  the same file fetched through the asset scheme: ${asset.toFixed(3)} s`);
const fresh = median([...results, ...oldResults].map((r) => r.freshSeconds));
console.log(`  the whole file read into fresh memory by this benchmark (readFileSync): ${fresh.toFixed(3)} s; ratio page process/that ${(now / fresh).toFixed(1)}`);
console.log(`ratio time page process/file endpoint: ${(now / before).toFixed(3)} (${(before / now).toFixed(1)} x faster)`);
