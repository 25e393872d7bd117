import { describe, expect, it, vi } from "vitest";
import { installMockHost } from "../host/testing";
import { formatDate, formatDateTime } from "./format";
import { DESKTOP_ONLY_MESSAGE, ENGINE_BRIDGE_UNAVAILABLE, classifyFailureText, humanizeErrorMessage } from "./errors";
import { openExternalUrl, openFolderInNative, openPathDialog, revealPathInNative, savePathDialog, saveDialogLocation } from "./native";
import { subscribeNotifications, type ShellNotification } from "./notifications";
import {
  convertButtonLabel,
  copyNameFor,
  dedupePaths,
  displayPath,
  firstSourceFolder,
  formatBytes,
  isInsideSourceFolder,
  joinPath,
  mergeSourceEntries,
  normalizeFolderKey,
  normalizePathKey,
  parentDir,
  pathBaseName,
  plainPath,
  remainingTimeText,
  selectionSummary,
  type SourceEntry,
} from "./paths";
import { SettingsStore } from "./settings-store";

describe("path rules", () => {
  it.each([
    [parentDir, ["C:\\Music"], "C:\\"],
    [parentDir, ["song.mp3"], ""],
    [parentDir, ["/home/user/"], "/home"],
    [parentDir, ["/file"], ""],
    [pathBaseName, ["C:\\Music\\Rock\\"], "Rock"],
    [pathBaseName, ["///"], ""],
    // An engine's token for a name that is not UTF-8: its bytes, each one that is not UTF-8 as U+FFFD.
    [displayPath, ["vorn-path:/photos/caf%E9.jpg"], "/photos/caf\uFFFD.jpg"],
    [displayPath, ["vorn-path:/a/%C3%A9t%E9 100%25 🌅.jpg"], "/a/ét\uFFFD 100% 🌅.jpg"],
    [displayPath, ["vorn-path:/odd%zz%4"], "/odd%zz%4"],
    [displayPath, ["/plain/café 100%25.jpg"], "/plain/café 100%25.jpg"],
    [plainPath, ["vorn-path:/a/b%25"], "/a/b%"],
    [plainPath, ["vorn-path:/caf%E9/x"], "vorn-path:/caf%E9/x"],
    [normalizePathKey, ["C:\\Music\\Song.MP3"], "c:/music/song.mp3"],
    [normalizePathKey, ["/Home/User"], "/Home/User"],
    [normalizePathKey, ["\\\\Server\\Share"], "//server/share"],
    [normalizeFolderKey, ["C:\\"], "c:/"],
    [normalizeFolderKey, ["/"], "/"],
    [normalizeFolderKey, ["D:\\Media\\"], "d:/media"],
    [joinPath, ["C:\\Out", "a"], "C:\\Out\\a"],
    [joinPath, ["/", "x"], "/x"],
    [joinPath, ["/out/", "", "b", "c.mp3"], "/out/b/c.mp3"],
    [copyNameFor, ["song.mp3"], "song-copy(1).mp3"],
    [copyNameFor, ["README", 2], "README-copy(2)"],
    [copyNameFor, ["archive.tar.gz"], "archive.tar-copy(1).gz"],
    [copyNameFor, ["/out/song.opus.ogg"], "/out/song-copy(1).opus.ogg"],
    [copyNameFor, ["C:\\out\\track.ALAC.m4a", 3], "C:\\out\\track-copy(3).ALAC.m4a"],
    [copyNameFor, ["/out/.opus.ogg"], "/out/.opus-copy(1).ogg"],
    [formatBytes, [1023], "1023 B"],
    [formatBytes, [1536], "2 KB"],
    [formatBytes, [1073741824], "1.00 GB"],
    [formatBytes, [5 * 1024 * 1024], "5.0 MB"],
    [remainingTimeText, [0.4], "About 1 second left"],
    [remainingTimeText, [90], "About 2 minutes left"],
    [remainingTimeText, [Infinity], "Calculating..."],
    [remainingTimeText, [60], "About 1 minute left"],
    [convertButtonLabel, [0], "Convert files"],
    [convertButtonLabel, [1], "Convert 1 file"],
    [convertButtonLabel, [12345, { singular: "image", plural: "images" }], "Convert 12,345 images"],
  ] as const)("%o of %j is %j", (fn, args, expected) => {
    expect((fn as (...a: unknown[]) => unknown)(...args)).toBe(expected);
  });

  const file = (path: string): SourceEntry => ({ kind: "file", path });
  const folder = (path: string): SourceEntry => ({ kind: "folder", path });

  it("merges, dedupes and summarises source entries", () => {
    const a = file("C:\\A.mp3");
    expect(mergeSourceEntries([a], [file("C:\\B.mp3"), file("c:/a.mp3"), file("C:\\C.mp3")]).map((e) => e.path)).toEqual([
      "C:\\C.mp3",
      "C:\\B.mp3",
      "C:\\A.mp3",
    ]);
    expect(dedupePaths(["/a", " ", "/a", "C:\\X", "c:/x"])).toEqual(["/a", "C:\\X"]);
    expect(selectionSummary([])).toBe("No files selected");
    expect(selectionSummary([a, file("/b"), folder("/m")])).toBe("Selected: 2 files + 1 folder");
  });

  it("finds source folders from absolute entries only", () => {
    expect(firstSourceFolder([file("relative.mp3"), file("C:\\Music\\a.mp3")])).toBe("C:\\Music");
    expect(firstSourceFolder([folder("/media/music/")])).toBe("/media/music");
    expect(firstSourceFolder([folder("C:\\")])).toBe("C:\\");
    expect(firstSourceFolder([file("x")])).toBeNull();
    expect(isInsideSourceFolder("c:/music/", [file("C:\\Music\\a.mp3")])).toBe(true);
    expect(isInsideSourceFolder("  ", [file("C:\\Music\\a.mp3")])).toBe(false);
  });
});

describe("humanizeErrorMessage", () => {
  it.each([
    ["  ", "Something went wrong. Try again."],
    [ENGINE_BRIDGE_UNAVAILABLE.toUpperCase().replace(/\.$/, ""), DESKTOP_ONLY_MESSAGE],
    ["Audio sidecar is not available", DESKTOP_ONLY_MESSAGE],
    ["Rip cancelled by user.", "Rip cancelled by user."],
    ['Sidecar command "prepare_batch" timed out after 30000ms', "That step took too long. Try again, or use fewer or smaller files."],
    ["Sidecar process exited (exit code 3)", "The background helper closed unexpectedly. (exit code 3)"],
    ["sidecar process exited", "The background helper closed unexpectedly. It starts again by itself when you try again."],
    [
      "Sidecar did not become ready within 30000ms (video)",
      "The background helper did not start in time. Try again, or restart the app.\n\nDetails: Sidecar did not become ready within 30000ms (video)",
    ],
    ["Sidecar spawn failed", "Could not start the background helper. Restart the app, or check that security software is not blocking it.\n\nDetails: Sidecar spawn failed"],
    ["Sidecar not yet spawned", "The background helper was not ready yet. Try again."],
    ["Unknown sidecar error", "Could not talk to the background helper. Try again or restart the app."],
    ["Sidecar process is not running", "The background helper is not running. Restart the app and try again."],
    ["Unsupported sidecar message: x", "The app received an unexpected response. Try updating the app."],
    ["Sidecar fatal: out of memory", "A serious error occurred in the background. Try different files, or restart the app.\n\nDetails: Sidecar fatal: out of memory"],
    ["the sidecar hiccuped", "Something went wrong with the background helper. Try again or restart the app.\n\nDetails: the sidecar hiccuped"],
    ["  Disk full  ", "Disk full"],
    [
      "The album lookup failed: Network error while fetching https://musicbrainz.org/ws/2/discid/x?fmt=json: Could not resolve host.",
      "Could not reach musicbrainz.org. Check the internet connection and try again.\n\nDetails: The album lookup failed: Network error while fetching https://musicbrainz.org/ws/2/discid/x?fmt=json: Could not resolve host.",
    ],
  ])("%j becomes %j", (input, expected) => {
    expect(humanizeErrorMessage(input)).toBe(expected);
  });

  it("cuts long details to 500 characters", () => {
    const long = `Sidecar transport failed ${"x".repeat(600)}`;
    const text = humanizeErrorMessage(long);
    expect(text.endsWith("…")).toBe(true);
    expect(text.split("Details: ")[1]).toHaveLength(501);
  });

  it.each([
    ["Insufficient disk space on D:", "disk-space"],
    ["Access denied", "permission"],
    ["User cancelled", "cancel"],
    ["", null],
    ["other", null],
  ])("classifies %j as %s", (text, kind) => {
    expect(classifyFailureText(text)).toBe(kind);
  });
});

describe("native dialogs and folders", () => {
  it("opens in the remembered folder and remembers a picked file's folder", async () => {
    const host = installMockHost();
    host.handle("plugin:dialog|open", () => "D:\\Music\\a.flac");
    await openPathDialog({ title: "Pick", memoryKey: "audio.convert.source-files" });
    expect(SettingsStore.get("__shell", "picker-last-directories", {})).toEqual({ "audio.convert.source-files": "D:\\Music" });
    await openPathDialog({ title: "Pick", memoryKey: "audio.convert.source-files", multiple: true });
    expect(host.callsOf("plugin:dialog|open")[1].args).toEqual({
      options: { title: "Pick", directory: false, multiple: true, defaultPath: "D:\\Music" },
    });
    host.handle("plugin:dialog|open", () => null);
    await expect(openPathDialog({ memoryKey: "k" })).resolves.toBeNull();
  });

  it("rethrows a failing dialog as an Error and logs it", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = installMockHost();
    host.handle("plugin:dialog|open", () => {
      throw "no display";
    });
    await expect(openPathDialog({})).rejects.toThrow("Could not open the system file picker.");
  });

  it.each([
    ["D:\\Exports", "presets.json", "D:\\Exports\\presets.json"],
    ["/home/ana/out/", "a.json", "/home/ana/out/a.json"],
    ["D:\\Exports", "E:\\x.json", "E:\\x.json"],
    [null, "a.json", "a.json"],
    ["D:\\Exports", "  ", "D:\\Exports"],
    [null, undefined, undefined],
  ])("save dialog with memory %j and default %j proposes %j", (remembered, defaultPath, expected) => {
    expect(saveDialogLocation(remembered, defaultPath)).toBe(expected);
  });

  it("remembers the folder of a saved file", async () => {
    const host = installMockHost();
    host.handle("plugin:dialog|save", () => "/tmp/exports/p.vornpreset.json");
    await expect(savePathDialog({ memoryKey: "presets.export", defaultPath: "p.json" })).resolves.toBe("/tmp/exports/p.vornpreset.json");
    expect(SettingsStore.get<Record<string, string>>("__shell", "picker-last-directories", {})["presets.export"]).toBe("/tmp/exports");
  });

  it("reveals a file through its folder and turns a failure into a warning notification", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = installMockHost();
    host.handle("plugin:opener|open_path", () => null);
    await revealPathInNative("C:\\song.mp3");
    await revealPathInNative("/music/a b.mp3");
    expect(host.callsOf("plugin:opener|open_path").map((c) => c.args.path)).toEqual(["C:\\", "/music"]);

    host.handle("plugin:opener|open_path", () => {
      throw "No such folder";
    });
    const seen: ShellNotification[] = [];
    const stop = subscribeNotifications((n) => seen.push(n));
    await expect(revealPathInNative("/gone/x.mp3")).resolves.toBeUndefined();
    stop();
    expect(seen[0]).toMatchObject({ level: "warning", message: "No file manager opened the folder. Its path, to copy: /gone", detail: "No such folder" });
  });

  it.each([
    ["a folder", "plugin:opener|open_path", () => openFolderInNative("/out/music"), "No file manager opened the folder. Its path, to copy: /out/music"],
    ["a web page", "plugin:opener|open_url", () => openExternalUrl("https://example.org/terms"), "No web browser opened the page. Its address, to copy: https://example.org/terms"],
  ])("says in a notification when %s could not be opened, naming it", async (_what, command, open, sentence) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = installMockHost();
    const seen: ShellNotification[] = [];
    const stop = subscribeNotifications((n) => seen.push(n));
    host.handle(command, () => null);
    await open();
    expect(seen).toEqual([]);
    host.handle(command, () => {
      throw "Failed to open: Operation not supported";
    });
    await open();
    stop();
    expect(seen.map((n) => [n.level, n.message])).toEqual([["warning", sentence]]);
  });
});

describe("date formatting", () => {
  it("writes what the platform's own locale calls write, and nothing for a time that is not valid", () => {
    const when = Date.UTC(2026, 11, 14, 9, 5, 7);
    for (const locale of [undefined, "en-US", "de", "ja", "pt-BR"]) {
      expect(formatDate(when, locale)).toBe(new Date(when).toLocaleDateString(locale));
      expect(formatDateTime(when, locale)).toBe(new Date(when).toLocaleString(locale));
      expect(formatDateTime(new Date(when).toISOString(), locale)).toBe(new Date(when).toLocaleString(locale));
    }
    expect(formatDate("not a date")).toBe("");
    expect(formatDateTime(Number.NaN)).toBe("");
  });
});
