// Build and test configuration of the page that the shell embeds.
import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The build's version is the shell configuration's, so the title bar and the shell never disagree.
const appConfig = JSON.parse(readFileSync(new URL("../config/app.json", import.meta.url), "utf8")) as { identity: { version: string } };

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: { __APP_VERSION__: JSON.stringify(appConfig.identity.version) },
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    target: "es2022",
    // Every asset becomes its own file: the content security policy allows no data: scripts or fonts.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./test/setup.ts"],
    include: ["**/*.test.{ts,tsx}"],
    exclude: ["node_modules/**", "dist/**", "dist-bench/**", "dist-fixtures/**"],
    css: false,
    // jsdom component tests run many at a time; on a loaded two-core machine 5 s is too tight.
    testTimeout: 20_000,
  },
});
