// Runs end-to-end test files in the order given, a few at a time, with the TAP report on stdout
// (`node --test` sorts the files by name, so it cannot start the longest first). The exit code is 1
// when a test failed. Usage: node lib/run-in-order.js <files at a time> <durations file> <file>...
// The durations file gets one line "<seconds> <file>" per file, longest first.
import fs from 'node:fs';
import path from 'node:path';
import { run } from 'node:test';
import { tap } from 'node:test/reporters';

const [concurrency, durationsFile, ...files] = process.argv.slice(2);
if (!(Number(concurrency) >= 1) || !durationsFile || files.length === 0) {
  console.error('usage: node lib/run-in-order.js <files at a time> <durations file> <file>...');
  process.exit(2);
}

const seconds = new Map();
const count = (event) => {
  // A file's top-level tests and suites run one after another: their durations add up to the file's.
  if (event.nesting !== 0 || !event.file) return;
  const file = path.relative(process.cwd(), event.file);
  seconds.set(file, (seconds.get(file) ?? 0) + (event.details?.duration_ms ?? 0) / 1000);
};

const stream = run({ files, concurrency: Number(concurrency) });
stream.on('test:pass', count);
stream.on('test:fail', (event) => {
  process.exitCode = 1;
  count(event);
});
stream.compose(tap).pipe(process.stdout);
process.on('exit', () => {
  const lines = [...seconds].sort((a, b) => b[1] - a[1]).map(([file, s]) => `${Math.round(s)} ${file}\n`);
  fs.writeFileSync(durationsFile, lines.join(''));
});
