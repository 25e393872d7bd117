import { describe, expect, it } from "vitest";
import { registeredModules } from "../modules/registry";
import { guardRedirect, guardedTarget, isKnownRoute, popstateRoute, screenForRoute, sidebarProfile, startRoute, type RouteAccess } from "./routes";

const shipped: RouteAccess = { watchdogOn: true, isModuleOn: (id) => id !== "cleanup" };
const audioOff: RouteAccess = { watchdogOn: false, isModuleOn: (id) => id !== "audio" && id !== "cleanup" };
const enabledFor = (access: RouteAccess) => registeredModules.filter((m) => access.isModuleOn(m.id));

describe("route table", () => {
  it.each([
    ["/", true],
    ["/settings", true],
    ["/player", true],
    ["/audio/quality-guide", true],
    ["/cleanup/organize/review", true],
    ["/audio/convert-extra", false],
    ["/audio", false],
    ["/settings/", false],
  ])("%s is a known route: %s", (path, known) => {
    expect(isKnownRoute(path)).toBe(known);
  });

  it.each([
    ["", "/"],
    ["/jobs", "/jobs"],
    ["/cleanup/library", "/cleanup/library"],
    ["/nowhere", "/"],
    ["/audio/convert/deeper", "/"],
  ])("a window opened at %j starts on %s", (location, route) => {
    expect(startRoute(location)).toBe(route);
  });

  it.each<[string, RouteAccess, string, ReturnType<typeof screenForRoute>["kind"]]>([
    ["/", shipped, "/", "launcher"],
    ["/audio/compress", shipped, "/audio/compress", "module"],
    ["/audio/compress", audioOff, "/", "launcher"],
    ["/cleanup/discover", shipped, "/", "launcher"],
    ["/watchdog", shipped, "/watchdog", "watchdog"],
    ["/watchdog", audioOff, "/", "launcher"],
    ["/settings", audioOff, "/settings", "settings"],
    // Not a route of any module, so nothing switches it off; the main area says it does not exist.
    ["/audio-extra", shipped, "/audio-extra", "not-found"],
  ])("a guarded navigation to %s lands on %s", (path, access, target, kind) => {
    const landed = guardedTarget(path, access);
    expect(landed).toBe(target);
    expect(screenForRoute(landed, enabledFor(access), access).kind).toBe(kind);
  });

  it("shows the exact route of an enabled module and nothing for a sub-path of it", () => {
    const screen = screenForRoute("/video/tools", enabledFor(shipped), shipped);
    expect(screen.kind === "module" && [screen.module.id, screen.route.path]).toEqual(["video", "/video/tools"]);
    expect(screenForRoute("/video/tools/x", enabledFor(shipped), shipped).kind).toBe("not-found");
  });
});

describe("module guards", () => {
  it.each<[string, RouteAccess, string | null]>([
    ["/audio/convert", shipped, null],
    ["/audio/convert", audioOff, "/"],
    ["/cleanup/library", shipped, "/"],
    ["/watchdog", audioOff, "/"],
    ["/settings", audioOff, null],
    ["/jobs", audioOff, null],
  ])("after a render on %s the guard moves to %s", (route, access, redirect) => {
    expect(guardRedirect(route, access)).toBe(redirect);
  });

  it.each<[string, RouteAccess, string]>([
    ["/audio/metadata", shipped, "/audio/metadata"],
    ["/audio/metadata", audioOff, "/settings"],
    ["/watchdog", audioOff, "/settings"],
    ["/unknown", audioOff, "/"],
    ["", shipped, "/"],
  ])("back or forward onto %s shows %s", (location, access, route) => {
    expect(popstateRoute(location, access)).toBe(route);
  });
});

describe("sidebar profile", () => {
  const ripCdHidden = (showsWindowsOnly: boolean) =>
    sidebarProfile(enabledFor(shipped), showsWindowsOnly)
      .modules.find((m) => m.id === "audio")!
      .routes.find((r) => r.path === "/audio/rip-cd")!.hiddenFromSidebar === true;

  it("lists only the enabled modules and hides Rip CD off Windows in the desktop host", () => {
    expect(sidebarProfile(enabledFor(shipped), true).modules.map((m) => m.id)).toEqual(["audio", "pictures", "video"]);
    expect(ripCdHidden(true)).toBe(false);
    expect(ripCdHidden(false)).toBe(true);
    // The registry's own manifest is left as it is: the route stays routable.
    expect(registeredModules[0].routes.find((r) => r.path === "/audio/rip-cd")!.hiddenFromSidebar).toBeUndefined();
  });
});
