// Runs end-to-end test files a few at a time, the longest first, with the TAP report on stdout
// (`node --test` sorts the files by name, so it cannot start the longest first). The exit code is 1
// when a test failed.
// Usage: node lib/run-in-order.js <files at a time> <durations table> <file>...
// The table ("<seconds> <file>" lines, see durations.txt) gives the order: files it does not name start
// first, in the order given, then the others by their seconds, longest first. With E2E_UPDATE_DURATIONS
// set, the table is refreshed with the seconds of each file that passed; a file that failed keeps the
// seconds it had, since it may have ended early.
import fs from 'node:fs';
import path from 'node:path';
import { run } from 'node:test';
import { tap } from 'node:test/reporters';

const [concurrency, table, ...given] = process.argv.slice(2);
if (!(Number(concurrency) >= 1) || !table || given.length === 0) {
  console.error('usage: node lib/run-in-order.js <files at a time> <durations table> <file>...');
  process.exit(2);
}

/** The seconds the table gives each file it names. */
function readTable() {
  const known = new Map();
  if (fs.existsSync(table)) {
    for (const line of fs.readFileSync(table, 'utf8').split('\n')) {
      const m = line.match(/^(\d+) (\S+)$/);
      if (m) known.set(m[2], Number(m[1]));
    }
  }
  return known;
}

const timed = readTable();
const files = [
  ...given.filter((f) => !timed.has(f)),
  ...given.filter((f) => timed.has(f)).sort((a, b) => timed.get(b) - timed.get(a)),
];

const seconds = new Map();
const failed = new Set();
const count = (event) => {
  // A file's top-level tests and suites run one after another: their durations add up to the file's.
  if (event.nesting !== 0 || !event.file) return;
  const file = path.relative(process.cwd(), event.file);
  seconds.set(file, (seconds.get(file) ?? 0) + (event.details?.duration_ms ?? 0) / 1000);
};

const stream = run({ files, concurrency: Number(concurrency) });
stream.on('test:pass', count);
stream.on('test:fail', (event) => {
  // A test marked to-do names a fault still open: its failure is reported, as `node --test` does, and fails nothing.
  if (event.todo !== undefined && event.todo !== false) return count(event);
  process.exitCode = 1;
  if (event.file) failed.add(path.relative(process.cwd(), event.file));
  count(event);
});
stream.compose(tap).pipe(process.stdout);

process.on('exit', () => {
  if (!process.env.E2E_UPDATE_DURATIONS) return;
  const known = readTable();
  for (const [file, s] of seconds) if (!failed.has(file)) known.set(file, Math.round(s));
  for (const file of known.keys()) if (!fs.existsSync(file)) known.delete(file);
  const lines = [...known].sort((a, b) => b[1] - a[1]).map(([file, s]) => `${s} ${file}\n`);
  fs.writeFileSync(
    table,
    `# Seconds each end-to-end file runs (two cores, ${concurrency} files at a time); scripts/e2e.sh starts the longest first.\n` +
      '# Refresh: E2E_UPDATE_DURATIONS=1 taskset -c 0,1 scripts/e2e.sh build\n' +
      lines.join(''),
  );
});
