import { act, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import {
  SETTINGS_BACKUP_PREFIX,
  SETTINGS_STORAGE_KEY,
  SettingsStore,
  resetSettingsStoreForTests,
  useSetting,
} from "./settings-store";

const stored = () => window.localStorage.getItem(SETTINGS_STORAGE_KEY);
const backupKeys = () => Object.keys(window.localStorage).filter((k) => k.startsWith(SETTINGS_BACKUP_PREFIX));

function refuseWrites() {
  return vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
    throw new DOMException("quota", "QuotaExceededError");
  });
}

describe("SettingsStore", () => {
  it("serves fallbacks on a fresh profile and creates the blob on the first set", () => {
    expect(SettingsStore.get("__shell", "theme", "dark")).toBe("dark");
    expect(stored()).toBeNull();
    SettingsStore.set("__shell", "theme", "light");
    expect(JSON.parse(stored()!)).toEqual({ "__shell:theme": "light" });
  });

  it("returns a stored null as null, not as the fallback", () => {
    window.localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ "__shell:locale": null }));
    expect(SettingsStore.get("__shell", "locale", "system")).toBeNull();
  });

  it("writes and notifies on every set and remove, even without a change", () => {
    const listener = vi.fn();
    SettingsStore.set("__shell", "theme", "dark");
    SettingsStore.subscribe(listener);
    SettingsStore.set("__shell", "theme", "dark");
    SettingsStore.remove("__shell", "absent");
    expect(listener).toHaveBeenCalledTimes(2);
  });

  it("lists the keys of a namespace in member order, without longer namespaces", () => {
    SettingsStore.set("__shell", "theme", "dark");
    SettingsStore.set("__shellx", "other", 1);
    SettingsStore.set("__shell", "locale", "de");
    expect(SettingsStore.keysFor("__shell")).toEqual(["theme", "locale"]);
  });

  it("reads the stored blob once and keeps later reads in memory", () => {
    window.localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ "__shell:theme": "light" }));
    expect(SettingsStore.get("__shell", "theme", "dark")).toBe("light");
    window.localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ "__shell:theme": "dark" }));
    expect(SettingsStore.get("__shell", "theme", "dark")).toBe("light");
  });

  it.each([["{"], ["42"], ["[1,2]"], ["null"], ['"text"']])(
    "backs up the unreadable blob %s once, starts empty and replaces it on the next set",
    (raw) => {
      vi.spyOn(console, "warn").mockImplementation(() => {});
      vi.spyOn(Date, "now").mockReturnValue(1700000000000);
      window.localStorage.setItem(SETTINGS_STORAGE_KEY, raw);
      expect(SettingsStore.get("__shell", "theme", "fallback")).toBe("fallback");
      expect(backupKeys()).toEqual([`${SETTINGS_BACKUP_PREFIX}1700000000000`]);
      expect(window.localStorage.getItem(`${SETTINGS_BACKUP_PREFIX}1700000000000`)).toBe(raw);
      expect(console.warn).toHaveBeenCalledWith(
        `[SettingsStore] failed to parse storage; corrupt blob backed up to ${SETTINGS_BACKUP_PREFIX}1700000000000`,
        expect.anything(),
      );

      // A second start with the same blob still in place makes no second copy.
      resetSettingsStoreForTests();
      vi.spyOn(Date, "now").mockReturnValue(1700000005000);
      expect(SettingsStore.keysFor("__shell")).toEqual([]);
      expect(backupKeys()).toHaveLength(1);

      SettingsStore.set("__shell", "theme", "light");
      expect(JSON.parse(stored()!)).toEqual({ "__shell:theme": "light" });
    },
  );

  it("keeps a non-strict value in memory when storage refuses the write", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const listener = vi.fn();
    SettingsStore.subscribe(listener);
    refuseWrites();
    SettingsStore.set("__shell", "theme", "light");
    expect(SettingsStore.get("__shell", "theme", "dark")).toBe("light");
    expect(listener).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("[SettingsStore] failed to persist", expect.anything());
  });

  it("undoes a strict write that storage refuses and reports it without notifying", () => {
    SettingsStore.set("__shell", "theme", "dark");
    SettingsStore.set("__shell", "locale", "de");
    const listener = vi.fn();
    SettingsStore.subscribe(listener);
    const storageError = new DOMException("quota", "QuotaExceededError");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw storageError;
    });
    let thrown: unknown;
    try {
      SettingsStore.set("__shell", "theme", "light", true);
    } catch (error) {
      thrown = error;
    }
    expect(thrown).toBeInstanceOf(Error);
    expect((thrown as Error).message).toBe("SETTINGS_STORAGE_UNAVAILABLE");
    expect((thrown as Error).cause).toBe(storageError);
    expect(() => SettingsStore.set("__shell", "new-key", true, true)).toThrow("SETTINGS_STORAGE_UNAVAILABLE");
    expect(SettingsStore.get("__shell", "theme", "x")).toBe("dark");
    expect(SettingsStore.keysFor("__shell")).toEqual(["theme", "locale"]);
    expect(listener).not.toHaveBeenCalled();
  });

  it("still calls every subscriber when one throws", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const order: string[] = [];
    SettingsStore.subscribe(() => {
      order.push("a");
      throw new Error("bad");
    });
    const stop = SettingsStore.subscribe(() => order.push("b"));
    SettingsStore.set("ns", "k", 1);
    stop();
    SettingsStore.set("ns", "k", 2);
    expect(order).toEqual(["a", "b", "a"]);
    expect(console.warn).toHaveBeenCalledWith("[SettingsStore] subscriber failed", expect.any(Error));
  });

  it("re-renders a component that reads an entry when it changes", () => {
    function Mode() {
      return <span>{useSetting("__shell", "theme", "dark")}</span>;
    }
    render(<Mode />);
    expect(screen.getByText("dark")).toBeInTheDocument();
    act(() => SettingsStore.set("__shell", "theme", "light"));
    expect(screen.getByText("light")).toBeInTheDocument();
  });
});
