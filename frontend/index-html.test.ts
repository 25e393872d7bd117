import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";

const html = readFileSync(resolve(__dirname, "index.html"), "utf8");
const inline = /<script>([\s\S]*?)<\/script>/.exec(html)![1];

function runInlineScript(stored: string | null, prefersDark = false) {
  const root = document.documentElement;
  root.removeAttribute("data-theme");
  root.classList.remove("dark");
  window.localStorage.clear();
  if (stored !== null) window.localStorage.setItem("vorn-suite::settings", stored);
  const original = window.matchMedia;
  window.matchMedia = ((query: string) => ({ matches: prefersDark && query.includes("dark") })) as typeof window.matchMedia;
  try {
    new Function(inline)();
  } finally {
    window.matchMedia = original;
  }
  return { theme: root.getAttribute("data-theme"), dark: root.classList.contains("dark") };
}

const settings = (entries: Record<string, unknown>) => JSON.stringify(entries);

describe("index.html", () => {
  it("has one inline classic script followed by the module entry", () => {
    const scripts = [...html.matchAll(/<script([^>]*)>/g)].map((m) => m[1].trim());
    expect(scripts).toEqual(["", 'type="module" src="/main.tsx"']);
  });

  it.each([
    ["a fresh profile", null, false, { theme: "vorn-suite", dark: true }],
    ["mode system on a light system with nord", settings({ "__shell:theme": "system", "__shell:colorTheme": "nord" }), false, { theme: "nord", dark: false }],
    ["mode system on a dark system", settings({ "__shell:theme": "system" }), true, { theme: "vorn-suite", dark: true }],
    ["a legacy palette id", settings({ "__shell:theme": "light", "__shell:colorTheme": "github-light" }), false, { theme: "git", dark: false }],
    ["a fixed dark palette in light mode", settings({ "__shell:theme": "light", "__shell:colorTheme": "catppuccin-mocha" }), false, { theme: "catppuccin-mocha", dark: true }],
    ["the fixed light palette in dark mode", settings({ "__shell:theme": "dark", "__shell:colorTheme": "catppuccin-latte" }), false, { theme: "catppuccin-latte", dark: false }],
    ["gold in light mode (outside the script's flexible set)", settings({ "__shell:theme": "light", "__shell:colorTheme": "gold" }), false, { theme: "gold", dark: true }],
    ["an unknown palette id", settings({ "__shell:colorTheme": "neon" }), false, { theme: "neon", dark: true }],
    ["an unknown mode", settings({ "__shell:theme": "sepia" }), false, { theme: "vorn-suite", dark: false }],
    ["an unreadable blob", "{", false, { theme: "vorn-suite", dark: false }],
    ["a blob that is not an object", "42", false, { theme: "vorn-suite", dark: true }],
  ])("the colour script marks the root for %s", (_label, stored, prefersDark, expected) => {
    expect(runInlineScript(stored, prefersDark)).toEqual(expected);
  });

  it("preloads the Latin file of the typeface the style sheet imports", () => {
    const preload = /<link rel="preload" href="\.\/([^"]+)" as="font" type="font\/woff2" crossorigin \/>/.exec(html);
    expect(preload?.[1]).toMatch(/^node_modules\/@fontsource-variable\/inter\/files\/inter-latin-wght-normal\.woff2$/);
    const faces = readFileSync(resolve(__dirname, "node_modules/@fontsource-variable/inter/index.css"), "utf8");
    expect(faces).toContain("./files/inter-latin-wght-normal.woff2");
    expect(readFileSync(resolve(__dirname, "index.css"), "utf8")).toContain('@import "@fontsource-variable/inter";');
  });

  it("preloads pictures of the first screen that the build ships", () => {
    const pictures = [...html.matchAll(/<link rel="preload" href="\/([^"]+)" as="image"/g)].map((m) => m[1]);
    expect(pictures).toEqual(["brand-mark.svg", "vorn-mark.svg"]);
    for (const name of pictures) expect(readFileSync(resolve(__dirname, "public", name), "utf8")).toContain("<svg");
  });
});
