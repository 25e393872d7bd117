import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useAudioConvertSettings, useAudioRecentItems, useCdSettings } from "./hooks";
import {
  AUDIO_CONVERT_SETTINGS_DEFAULTS,
  audioConvertSettingsSpec,
  cdSettingsSpec,
  loadRecentItems,
  metadataEditorSettingsSpec,
  rememberRecent,
  RECENT_ITEMS_KEY,
  type AudioRecentItem,
} from "./stored-records";
import { loadRecord, moveLegacyStorageKey } from "../../../kit/stored-record";

const store = (key: string, value: unknown) => window.localStorage.setItem(key, typeof value === "string" ? value : JSON.stringify(value));
const stored = (key: string) => JSON.parse(window.localStorage.getItem(key) ?? "null") as Record<string, unknown> | null;

describe("audio settings records", () => {
  it("repairs a stored convert record field by field", () => {
    const cases: [Record<string, unknown>, Partial<typeof AUDIO_CONVERT_SETTINGS_DEFAULTS> & { defaultOutputDir?: string }][] = [
      [{ convertWorkerCpuPercent: 7 }, { convertWorkerCpuPercent: 10 }],
      [{ convertWorkerCpuPercent: 100.4 }, { convertWorkerCpuPercent: 100 }],
      [{ convertWorkerCpuPercent: "50" }, { convertWorkerCpuPercent: 100 }],
      [{ convertWorkerCpuPercent: 47.6 }, { convertWorkerCpuPercent: 48 }],
      [{ defaultConflictPolicy: "ask" }, { defaultConflictPolicy: "prompt" }],
      [{ defaultSelfConvertPolicy: "overwrite" }, { defaultSelfConvertPolicy: "prompt" }],
      [{ defaultSelfConvertPolicy: "skip", dedupeInputs: "no" }, { defaultSelfConvertPolicy: "skip", dedupeInputs: true }],
      [{ defaultOutputDir: "  /music/out  " }, { defaultOutputDir: "/music/out" }],
      [{ defaultOutputDir: "   " }, {}],
      [{ unknownField: 1, skipJunkDirectories: false }, { skipJunkDirectories: false }],
    ];
    for (const [raw, expected] of cases) {
      store(audioConvertSettingsSpec.key, raw);
      expect(loadRecord(audioConvertSettingsSpec), JSON.stringify(raw)).toEqual({ ...AUDIO_CONVERT_SETTINGS_DEFAULTS, ...expected });
    }
  });

  it("gives the defaults for absent, empty, unparsable or non-object values and unreadable storage", () => {
    for (const raw of ["", "{nope", "[1,2]", "42", "null"]) {
      store(cdSettingsSpec.key, raw);
      expect(loadRecord(cdSettingsSpec)).toEqual(cdSettingsSpec.defaults());
    }
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(loadRecord(metadataEditorSettingsSpec)).toEqual({ defaultBackupOnInPlaceWrites: false });
  });

  it("drops template and agent texts outside their lengths", () => {
    store(cdSettingsSpec.key, { defaultFolderTemplate: "", defaultFileTemplate: "x".repeat(513), preferredArtSize: "huge" });
    expect(loadRecord(cdSettingsSpec)).toEqual(cdSettingsSpec.defaults());
    store(metadataEditorSettingsSpec.key, { musicBrainzUserAgent: "a".repeat(257), defaultBackupOnInPlaceWrites: true });
    expect(loadRecord(metadataEditorSettingsSpec)).toEqual({ defaultBackupOnInPlaceWrites: true });
  });

  it("moves a legacy key only when the current key holds nothing", () => {
    const legacy = JSON.stringify({ secureRipMode: "yes", embedArtByDefault: false });
    store(cdSettingsSpec.legacyKey, legacy);
    store(cdSettingsSpec.key, "");
    moveLegacyStorageKey(cdSettingsSpec.key, cdSettingsSpec.legacyKey);
    expect(window.localStorage.getItem(cdSettingsSpec.legacyKey)).toBe(legacy);

    window.localStorage.removeItem(cdSettingsSpec.key);
    moveLegacyStorageKey(cdSettingsSpec.key, cdSettingsSpec.legacyKey);
    expect(window.localStorage.getItem(cdSettingsSpec.key)).toBe(legacy);
    expect(window.localStorage.getItem(cdSettingsSpec.legacyKey)).toBeNull();
    expect(loadRecord(cdSettingsSpec)).toMatchObject({ secureRipMode: true, embedArtByDefault: false });
  });

  it("a stale copy does not revert a change another copy made", () => {
    const wizard = renderHook(() => useAudioConvertSettings());
    const panel = renderHook(() => useAudioConvertSettings());
    act(() => panel.result.current.setDefaultConflictPolicy("skip"));
    act(() => panel.result.current.setConvertWorkerCpuPercent(4));
    // The wizard then changes a field of its own: the panel's fields stay as the panel set them.
    act(() => wizard.result.current.setDefaultOutputDir("  /out  "));
    expect(stored(audioConvertSettingsSpec.key)).toMatchObject({ defaultConflictPolicy: "skip", convertWorkerCpuPercent: 10, defaultOutputDir: "/out" });
    // Both copies show the stored record.
    expect(wizard.result.current.settings).toMatchObject({ defaultConflictPolicy: "skip", convertWorkerCpuPercent: 10 });
    expect(panel.result.current.settings.defaultOutputDir).toBe("/out");
    // A blank folder changes nothing; applyPatch writes only the given fields.
    act(() => wizard.result.current.setDefaultOutputDir("   "));
    act(() => wizard.result.current.applyPatch({ dedupeInputs: false }));
    expect(stored(audioConvertSettingsSpec.key)).toMatchObject({ defaultOutputDir: "/out", dedupeInputs: false, defaultConflictPolicy: "skip" });
  });

  it("a copy writes its repaired record on mount and keeps a typed value that the next load repairs", () => {
    store(cdSettingsSpec.key, { defaultFolderTemplate: 5, extra: true });
    const cd = renderHook(() => useCdSettings());
    expect(stored(cdSettingsSpec.key)).toEqual(cdSettingsSpec.defaults());
    act(() => cd.result.current.setDefaultFolderTemplate(""));
    expect(cd.result.current.settings.defaultFolderTemplate).toBe("");
    expect(loadRecord(cdSettingsSpec).defaultFolderTemplate).toBe("{albumArtist}/{album} ({year})");
    act(() => cd.result.current.reset());
    expect(stored(cdSettingsSpec.key)).toEqual(cdSettingsSpec.defaults());
  });
});

describe("recent audio folders", () => {
  const item = (kind: string, n: number): AudioRecentItem => ({ path: `/m/${kind}/${n}`, label: String(n), kind, lastUsedAt: n });

  it("keeps eight per kind, moves a remembered path first, and labels it by its last component", () => {
    const list = [...Array.from({ length: 8 }, (_, i) => item("convert-output", 8 - i)), item("convert-input", 1), item("convert-input", 2)];
    const next = rememberRecent(list, "convert-output", "C:\\Music\\Album\\", undefined, 100);
    const outputs = next.filter((e) => e.kind === "convert-output");
    expect(outputs).toHaveLength(8);
    expect(outputs[0]).toEqual({ path: "C:\\Music\\Album\\", label: "Album", kind: "convert-output", lastUsedAt: 100 });
    expect(outputs.some((e) => e.path === "/m/convert-output/1")).toBe(false);
    expect(next.filter((e) => e.kind === "convert-input")).toHaveLength(2);

    const again = rememberRecent(next, "convert-output", "/m/convert-output/5", "Five", 200);
    expect(again[0]).toMatchObject({ path: "/m/convert-output/5", label: "Five", lastUsedAt: 200 });
    expect(again.filter((e) => e.path === "/m/convert-output/5")).toHaveLength(1);
  });

  it("loads only well-formed entries, moving the legacy list, and the hook writes changes", () => {
    store("vorn-game-audio.recent-items.v1", [item("convert-input", 1), { ...item("convert-input", 2), lastUsedAt: "x" }]);
    expect(loadRecentItems()).toEqual([item("convert-input", 1)]);
    store(RECENT_ITEMS_KEY, { not: "a list" });
    expect(loadRecentItems()).toEqual([]);

    const recent = renderHook(() => useAudioRecentItems());
    act(() => recent.result.current.remember("convert-input", "/a/b"));
    act(() => recent.result.current.remember("convert-output", "/c"));
    expect(recent.result.current.byKind("convert-input").map((e) => e.label)).toEqual(["b"]);
    act(() => recent.result.current.clear("convert-input"));
    expect(loadRecentItems().map((e) => e.path)).toEqual(["/c"]);
  });
});
