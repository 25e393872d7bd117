// Build of the data-table benchmark page (npm run build:bench): bench/index.html into dist-bench/.
// Kept apart from vite.config.ts so the page the shell embeds (dist/) never contains it.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig({
  plugins: [react(), tailwindcss()],
  root: here("./bench"),
  // Relative addresses: the page loads from a static server, a file URL or the shell's own scheme.
  base: "./",
  publicDir: false,
  build: {
    outDir: here("./dist-bench"),
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
  },
});
