// isolated: it loads the page afresh, before the English texts left out of the first screen are in.
import { describe, expect, it, vi } from "vitest";

/** The keys of the English texts that come after the first screen, the shell's and the modules'. */
const LATER_KEYS = Object.values(
  import.meta.glob<Record<string, string>>(["../services/locales/en.ts", "../modules/*/texts/en.ts"], { eager: true, import: "default" }),
).flatMap((texts) => Object.keys(texts));

/** The page's modules as a start has them: the shared set-up's loaded texts left behind. */
async function freshPage() {
  vi.resetModules();
  const [testing, { AppRoot }, i18n, { installMockHost }, settings, toggles, { registeredModules }, { TERMS_ACCEPTED_KEY }] = await Promise.all([
    import("@testing-library/react"),
    import("./app-root"),
    import("../services/i18n"),
    import("../host/testing"),
    import("../services/settings-store"),
    import("../modules/product-toggles"),
    import("../modules/registry"),
    import("./first-launch"),
  ]);
  return {
    ...testing,
    i18n,
    start(path: string, { termsAccepted }: { termsAccepted: boolean }) {
      window.history.replaceState(null, "", path);
      if (termsAccepted) settings.SettingsStore.set(settings.SHELL_NAMESPACE, TERMS_ACCEPTED_KEY, true);
      // Every module switched on: the sidebar and the launcher show all their names.
      for (const module of registeredModules) toggles.setProductEnabled(module.id, true);
      const host = installMockHost();
      for (const command of ["plugin:opener|open_url", "plugin:updater|check", "plugin:window|close"]) host.handle(command, () => null);
      return testing.render(<AppRoot />);
    },
  };
}

/** The later keys the page shows as text or in a label, i.e. untranslated. */
function rawKeysShown(): string[] {
  const shown = [document.body.textContent ?? ""];
  for (const element of document.body.querySelectorAll("[aria-label], [title], [placeholder], [alt]")) {
    for (const name of ["aria-label", "title", "placeholder", "alt"]) shown.push(element.getAttribute(name) ?? "");
  }
  const text = shown.join("\n");
  return LATER_KEYS.filter((key) => text.includes(key));
}

describe("the first screen before the later English texts are in", { timeout: 30_000 }, () => {
  it.each([
    ["the first-launch dialog over the sidebar", false],
    ["the launcher with every module's card", true],
  ])("shows %s in full, no text left as its key", async (_what, termsAccepted) => {
    const page = await freshPage();
    try {
      page.start("/", { termsAccepted });
      if (termsAccepted) expect(page.screen.getByRole("list", { name: "Vorn Suite tools" })).toBeInTheDocument();
      else expect(page.screen.getByRole("dialog", { name: "First launch setup" })).toBeInTheDocument();
      expect(page.screen.getByRole("navigation", { name: "Main navigation", hidden: true })).toHaveTextContent(/Audio.*Picture.*Video.*Catalog/);
      expect(page.i18n.isLaterEnglishLoaded()).toBe(false);
      expect(rawKeysShown()).toEqual([]);
    } finally {
      page.cleanup();
    }
  });

  it("opens a module's screen only with its texts in", async () => {
    const page = await freshPage();
    try {
      const { container } = page.start("/audio/convert", { termsAccepted: true });
      expect(page.i18n.isLaterEnglishLoaded()).toBe(false);
      await page.waitFor(() => expect(container.querySelector(".route-loading")).toBeNull(), { timeout: 20_000 });
      expect(page.i18n.isLaterEnglishLoaded()).toBe(true);
      expect(page.screen.getByRole("main").textContent).not.toBe("");
      expect(rawKeysShown()).toEqual([]);
    } finally {
      page.cleanup();
    }
  });
});

// The web view loads its locale data when the page builds its first formatter or collator (about 9 ms
// of the window's start); the first screens show no formatted count or date, so loading the page and
// drawing them must build none.
describe("the first screen's start", { timeout: 30_000 }, () => {
  it.each([
    ["the first-launch dialog", false],
    ["the launcher", true],
  ])("loads the page and draws %s without building a locale formatter", async (_what, termsAccepted) => {
    const built: string[] = [];
    for (const name of ["NumberFormat", "DateTimeFormat", "Collator", "PluralRules", "RelativeTimeFormat", "ListFormat"] as const) {
      const original = Intl[name] as unknown as new (...args: unknown[]) => unknown;
      vi.spyOn(Intl, name).mockImplementation(function (this: unknown, ...args: unknown[]) {
        built.push(`Intl.${name}`);
        return new original(...args);
      } as never);
    }
    const localeCompare = String.prototype.localeCompare;
    vi.spyOn(String.prototype, "localeCompare").mockImplementation(function (this: string, ...args: Parameters<typeof localeCompare>) {
      built.push("localeCompare");
      return localeCompare.apply(this, args);
    });
    const page = await freshPage();
    try {
      page.start("/", { termsAccepted });
      expect(page.screen.getByRole("navigation", { name: "Main navigation", hidden: true })).toBeInTheDocument();
      expect(built).toEqual([]);
    } finally {
      page.cleanup();
      vi.restoreAllMocks();
    }
  });
});
