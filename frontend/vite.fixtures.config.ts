// Build of the test pages of the end-to-end suite (npm run build:fixtures): fixtures/index.html into
// dist-fixtures/, which only the fixture shell embeds. Kept apart from vite.config.ts so the page the
// shipped shell embeds (dist/) never contains it.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig({
  plugins: [react(), tailwindcss()],
  root: here("./fixtures"),
  base: "./",
  publicDir: false,
  build: {
    outDir: here("./dist-fixtures"),
    emptyOutDir: true,
    target: "es2022",
    // The content security policy allows no data: scripts or fonts.
    assetsInlineLimit: 0,
  },
});
