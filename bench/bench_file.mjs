// Shared pieces of the page benchmarks.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

/**
 * Writes `sizeMiB` MiB of real (not sparse) bytes to `name` in a new temporary folder, so the page
 * cache holds what is read as with a real file. Returns { dir, file, bytes, lastByte } (the file's
 * last byte, for a check that what was read is the file).
 */
export function writeBenchFile(prefix, name, sizeMiB) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const file = path.join(dir, name);
  const chunk = Buffer.alloc(1 << 20);
  for (let i = 0; i < chunk.length; i++) chunk[i] = (i * 2654435761) >>> 24;
  const fd = fs.openSync(file, 'w');
  for (let i = 0; i < sizeMiB; i++) fs.writeSync(fd, chunk);
  fs.closeSync(fd);
  return { dir, file, bytes: sizeMiB * (1 << 20), lastByte: chunk[chunk.length - 1] };
}
