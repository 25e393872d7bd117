// isolated: it loads the page afresh with the class-list table emptied, to see every list its first screens merge.
import { describe, expect, it, vi } from "vitest";

const merged = vi.hoisted(() => ({ lists: new Set<string>() }));

vi.mock("tailwind-merge", async (importOriginal) => {
  const actual = await importOriginal<typeof import("tailwind-merge")>();
  return {
    ...actual,
    twMerge: (list: string) => {
      merged.lists.add(list);
      return actual.twMerge(list);
    },
  };
});
vi.mock("./first-screen-classes", () => ({ FIRST_SCREEN_CLASSES: [] }));

/** Renders the page afresh at "/" and returns the class lists it merged on the way (its modules' own included). */
async function firstScreenLists(termsAccepted: boolean): Promise<string[]> {
  vi.resetModules();
  merged.lists.clear();
  const [testing, { AppRoot }, { installMockHost }, settings, { TERMS_ACCEPTED_KEY }] = await Promise.all([
    import("@testing-library/react"),
    import("../shell/app-root"),
    import("../host/testing"),
    import("../services/settings-store"),
    import("../shell/first-launch"),
  ]);
  window.history.replaceState(null, "", "/");
  if (termsAccepted) settings.SettingsStore.set(settings.SHELL_NAMESPACE, TERMS_ACCEPTED_KEY, true);
  const host = installMockHost();
  for (const command of ["plugin:opener|open_url", "plugin:updater|check", "plugin:window|close"]) host.handle(command, () => null);
  try {
    testing.render(<AppRoot />);
    const shown = termsAccepted ? testing.screen.getByRole("list", { name: "Vorn Suite tools" }) : testing.screen.getByRole("dialog", { name: "First launch setup" });
    expect(shown).toBeInTheDocument();
    return [...merged.lists];
  } finally {
    testing.cleanup();
  }
}

/** The table's source: each list the merger leaves as it is by itself, a changed one with its result. */
async function tableSource(lists: readonly string[]): Promise<string> {
  const { twMerge } = await vi.importActual<typeof import("tailwind-merge")>("tailwind-merge");
  const entries = [...new Set(lists)]
    .filter((list) => list !== "")
    .sort()
    .map((list) => {
      const result = twMerge(list);
      return `  ${result === list ? JSON.stringify(list) : `[${JSON.stringify(list)}, ${JSON.stringify(result)}]`},`;
    });
  return [
    "// The class lists the window's first screens merge (the first-launch dialog and the launcher of a new",
    "// profile), each with what the class merger makes of it where that differs: mergeClassNames answers",
    "// these without building the merger's tables. Written by its test from what those screens merge:",
    "// `npx vitest run kit/first-screen-classes.test.tsx -u` after a change to them.",
    "export const FIRST_SCREEN_CLASSES: ReadonlyArray<string | readonly [string, string]> = [",
    ...entries,
    "];",
    "",
  ].join("\n");
}

describe("the class lists of the first screens", { timeout: 30_000 }, () => {
  it("are all in the table, with the merger's results", async () => {
    const lists = [...(await firstScreenLists(false)), ...(await firstScreenLists(true))];
    // The dialog's and the launcher's own lists are among them, not only the sidebar's.
    expect(lists.some((list) => list.includes("first-launch-modal"))).toBe(true);
    await expect(await tableSource(lists)).toMatchFileSnapshot("./first-screen-classes.ts");
  });
});
