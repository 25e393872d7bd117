// Every build of the front end at once (npm run build:all): the page the shell embeds (dist/), the
// end-to-end suite's test pages (dist-fixtures/) and the data-table benchmark page (dist-bench/), in one
// process, while the type check runs beside them. Fails when any of them fails.
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const here = fileURLToPath(new URL(".", import.meta.url));
process.chdir(here);

const typeCheck = new Promise((resolve) => {
  const tsc = spawn(process.execPath, [fileURLToPath(new URL("./node_modules/typescript/bin/tsc", import.meta.url)), "--noEmit"], {
    stdio: "inherit",
  });
  tsc.on("exit", (code, signal) => resolve(code === 0 ? null : `the type check failed (${code ?? signal})`));
  tsc.on("error", (e) => resolve(`the type check did not start: ${e.message}`));
});

const failures = [];
for (const configFile of ["vite.config.ts", "vite.fixtures.config.ts", "vite.bench.config.ts"]) {
  try {
    await build({ configFile, logLevel: "warn" });
  } catch (e) {
    failures.push(`${configFile}: ${e instanceof Error ? e.message : String(e)}`);
  }
}
const typeFailure = await typeCheck;
if (typeFailure) failures.push(typeFailure);
if (failures.length) {
  console.error(`front-end build failed:\n  ${failures.join("\n  ")}`);
  process.exit(1);
}
