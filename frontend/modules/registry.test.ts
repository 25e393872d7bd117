import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { FORMAT_MODULES, MODULE_ENGINES } from "../formats/formats.generated";
import { installMockHost } from "../host/testing";
import { appDataFolderName, checkReleaseChannel, DEFAULT_RELEASE_CHANNEL, moduleLogsDir, openAppDataFolder, openModuleLogsFolder } from "../services/app-data";
import { SettingsStore, SHELL_NAMESPACE } from "../services/settings-store";
import { enabledModules, isProductEnabled, isWatchdogEnabled, setProductEnabled } from "./product-toggles";
import { convertRouteForModule } from "../wizard/explorer-convert";
import { hasDefaultModule, moduleById, moduleForRoute, moduleIds, registeredModules } from "./registry";

describe("suite profile", () => {
  it("lists the four modules in sidebar order, each route under its own id, every route loading a screen", async () => {
    expect(moduleIds).toEqual(["audio", "pictures", "video", "cleanup"]);
    expect(hasDefaultModule()).toBe(false);
    for (const m of registeredModules) {
      expect(m.sidecar).toMatchObject({ protocolVersion: 1, bootArgs: ["--gui"] });
      expect(m.routes.map((r) => r.path)).toContain(m.defaultRoute);
      for (const route of m.routes) expect(route.path.startsWith(`/${m.id}/`)).toBe(true);
      const screen = await m.routes[0].component();
      expect(typeof screen.default).toBe("function");
      expect(typeof (await m.settingsPanel!()).default).toBe("function");
    }
    // Each module runs on one of the engines config/engine-commands.json declares, and each declared
    // engine runs a module.
    const declared = (JSON.parse(readFileSync(resolve(__dirname, "../../config/engine-commands.json"), "utf8")) as { engines: { program: string }[] }).engines.map((e) => e.program);
    expect(new Set(registeredModules.map((m) => m.sidecar!.binaryName))).toEqual(new Set(declared));
    expect(registeredModules).toHaveLength(declared.length);
    // The converting modules of config/formats.json: registered, on the engine program it names, with the
    // convert route the Explorer hand-off opens.
    for (const id of FORMAT_MODULES) {
      expect(moduleById(id)?.sidecar?.binaryName, id).toBe(MODULE_ENGINES[id]);
      expect(moduleById(id)?.routes.map((r) => r.path), id).toContain(convertRouteForModule(id));
    }
    expect(moduleById("audio")!.routes.filter((r) => r.hiddenFromSidebar).map((r) => r.path)).toEqual(["/audio/quality-guide"]);
    expect(moduleById("cleanup")!.routes.filter((r) => !r.hiddenFromSidebar).map((r) => r.path)).toEqual([
      "/cleanup/library",
      "/cleanup/organize",
      "/cleanup/protect",
    ]);
  }, 20_000); // loads every screen and settings panel module

  it("has each converting module declare its convert part: its own convert flows and the Watchdog's plan controls", async () => {
    const converting = registeredModules.filter((m) => m.convert);
    expect(converting.map((m) => m.id)).toEqual(["audio", "pictures", "video"]);
    for (const m of converting) {
      // A flow named here that the module does not have would leave its runs' progress unwritten.
      const own = m.flows.map((f) => f.id);
      for (const flow of m.convert!.flows) expect(own).toContain(flow);
      expect(typeof (await m.convert!.watchControls()).default).toBe("function");
    }
  }, 20_000); // loads each module's controls

  it.each([
    ["/cleanup/organize/review", "cleanup"],
    ["/audio/convert-extra", "audio"],
    ["/video/tools", "video"],
    ["/pictures/icons/x", "pictures"],
    ["/settings", undefined],
    ["/", undefined],
    ["/audio", undefined],
  ])("moduleForRoute(%s) is %s (a plain text prefix test)", (path, id) => {
    expect(moduleForRoute(path)?.id).toBe(id);
  });
});

describe("product toggles", () => {
  it("default to audio, pictures, video and the Watchdog on and the catalog off; a switch is stored under __shell", () => {
    expect(enabledModules().map((m) => m.id)).toEqual(["audio", "pictures", "video"]);
    expect(isWatchdogEnabled()).toBe(true);
    expect(isProductEnabled("something-else")).toBe(true);
    setProductEnabled("cleanup", true);
    setProductEnabled("audio", false);
    expect(SettingsStore.get(SHELL_NAMESPACE, "product-enabled.cleanup", null)).toBe(true);
    expect(enabledModules().map((m) => m.id)).toEqual(["pictures", "video", "cleanup"]);
  });
});

describe("application-data folders", () => {
  it.each([
    ["C:\\Users\\a\\AppData\\Roaming\\", "video", "windows", "C:\\Users\\a\\AppData\\Roaming\\Vorn-Suite\\video\\logs"],
    ["C:/Users/a/AppData/Roaming/", "audio", "windows", "C:/Users/a/AppData/Roaming/Vorn-Suite/audio/logs"],
    ["/home/a/.local/share", "cleanup", "linux", "/home/a/.local/share/vorn-suite/cleanup/logs"],
  ] as const)("moduleLogsDir(%s, %s, %s)", (dataDir, moduleId, kind, expected) => {
    expect(moduleLogsDir(dataDir, moduleId, kind)).toBe(expected);
  });

  it("names the folder in lower case on Linux only", () => {
    expect(appDataFolderName("linux")).toBe("vorn-suite");
    expect(appDataFolderName("windows")).toBe("Vorn-Suite");
  });

  it.each([
    [{ channel: "dev", appDataNamespace: "Vorn-Suite-Dev", apiBaseUrl: "https://x.example" }, true],
    [{ channel: "beta", appDataNamespace: "Vorn-Suite", apiBaseUrl: "https://x.example" }, false],
    [{ channel: "stable", appDataNamespace: "Vorn-Suite-2", apiBaseUrl: "https://x.example" }, false],
    [{ channel: "stable", appDataNamespace: "Vorn-Suite", apiBaseUrl: "http://x.example" }, false],
    [null, false],
  ])("a release-channel record %j stands only when well formed (%s)", (record, stands) => {
    expect(checkReleaseChannel(record)).toEqual(stands ? record : DEFAULT_RELEASE_CHANNEL);
  });

  it("opens a module's log folder after creating it, and still opens it when creating fails", async () => {
    const host = installMockHost();
    host.handle("plugin:path|resolve_directory", () => "/home/u/.local/share");
    host.handle("plugin:fs|mkdir", () => {
      throw "permission denied";
    });
    host.handle("plugin:opener|open_path", () => null);
    const expected = `/home/u/.local/share/${appDataFolderName()}/video/logs`;
    await expect(openModuleLogsFolder("video")).resolves.toBe(expected);
    expect(host.callsOf("plugin:fs|mkdir")[0].args).toEqual({ path: expected, options: { recursive: true } });
    expect(host.callsOf("plugin:opener|open_path")[0].args).toEqual({ path: expected });
    host.handle("plugin:opener|open_path", () => {
      throw "no file manager";
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(openAppDataFolder()).rejects.toThrow(`No file manager opened the folder. Its path, to copy: /home/u/.local/share/${appDataFolderName()}`);
  });
});
