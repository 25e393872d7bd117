import { describe, expect, it, vi } from "vitest";
import { Channel, NO_HOST_ERROR, convertFileSrc, invoke, isDesktopRuntime, setHostForTests, type HostInternals } from "./core";
import { installMockHost, MOCK_FILE_ORIGIN } from "./testing";

describe("invoke", () => {
  it("resolves with the host's answer and passes the arguments through", async () => {
    const host = installMockHost();
    host.handle("plugin:fs|stat", (args) => ({ isDirectory: args.path === "/music" }));
    await expect(invoke("plugin:fs|stat", { path: "/music" })).resolves.toEqual({ isDirectory: true });
    expect(host.calls).toEqual([{ cmd: "plugin:fs|stat", args: { path: "/music" } }]);
  });

  it.each([
    ["a failure string", "Command x not allowed by ACL", "Command x not allowed by ACL"],
    ["an Error object", new Error("boom"), "boom"],
    ["a plain object", { code: 5 }, '{"code":5}'],
    ["undefined", undefined, "Unknown error"],
  ])("rejects with one string when the host fails with %s", async (_label, failure, expected) => {
    const host = installMockHost();
    host.handle("x", () => {
      throw failure;
    });
    const outcome = await invoke("x").then(
      () => "resolved",
      (reason: unknown) => reason,
    );
    expect(outcome).toBe(expected);
    expect(typeof outcome).toBe("string");
  });

  it("rejects with a string and says so outside the desktop shell", async () => {
    await expect(invoke("anything")).rejects.toBe(NO_HOST_ERROR);
    expect(isDesktopRuntime()).toBe(false);
  });

  it("reports the desktop marker of the installed host", () => {
    installMockHost();
    expect(isDesktopRuntime()).toBe(true);
    installMockHost({ desktop: false });
    expect(isDesktopRuntime()).toBe(false);
  });
});

describe("Channel", () => {
  it("hands deliveries on in index order, whatever order they arrive in, and closes at the end", () => {
    const host = installMockHost();
    const seen: string[] = [];
    const channel = new Channel<string>((m) => seen.push(m));
    host.runCallback(channel.id, { index: 2, message: "c" });
    host.runCallback(channel.id, { index: 0, message: "a" });
    expect(seen).toEqual(["a"]);
    host.runCallback(channel.id, { index: 3, end: true });
    host.runCallback(channel.id, { index: 1, message: "b" });
    expect(seen).toEqual(["a", "b", "c"]);
    expect(channel.closed).toBe(true);
    expect(host.callbackIds()).not.toContain(channel.id);
    host.runCallback(channel.id, { index: 4, message: "late" });
    expect(seen).toEqual(["a", "b", "c"]);
  });

  it("ignores a repeated delivery and accepts a handler set later", () => {
    const host = installMockHost();
    const channel = new Channel<number>();
    const seen: number[] = [];
    channel.onmessage = (m) => seen.push(m);
    host.runCallback(channel.id, { index: 0, message: 10 });
    host.runCallback(channel.id, { index: 0, message: 10 });
    host.runCallback(channel.id, { index: 1, message: 11 });
    expect(seen).toEqual([10, 11]);
  });

  it("stands as __CHANNEL__:<id> in command arguments", async () => {
    const host = installMockHost();
    host.handle("plugin:shell|spawn", () => 42);
    const channel = new Channel();
    await invoke("plugin:shell|spawn", { program: "p", onEvent: channel });
    expect(host.calls[0].args.onEvent).toBe(`__CHANNEL__:${channel.id}`);
  });
});

describe("convertFileSrc", () => {
  it.each([
    ["/home/ana/My Music/a b.flac", "asset", "/asset/%2Fhome%2Fana%2FMy%20Music%2Fa%20b.flac"],
    ["C:\\Users\\Ana\\clip #1?.mp4", "media", "/media/C%3A%5CUsers%5CAna%5Cclip%20%231%3F.mp4"],
    ["/tmp/100%/ü.png", "asset", "/asset/%2Ftmp%2F100%25%2F%C3%BC.png"],
  ] as const)("encodes %s as one path segment", (path, protocol, suffix) => {
    installMockHost();
    expect(convertFileSrc(path, protocol)).toBe(MOCK_FILE_ORIGIN + suffix);
  });

  it("defaults to the asset scheme and uses the host's converter when no origin is known", () => {
    const host = installMockHost();
    expect(convertFileSrc("/a")).toBe(`${MOCK_FILE_ORIGIN}/asset/%2Fa`);
    const converter = vi.fn(() => "converted");
    setHostForTests({ ...host.internals, fileOrigin: "", convertFileSrc: converter } as HostInternals);
    expect(convertFileSrc("/a", "media")).toBe("converted");
    expect(converter).toHaveBeenCalledWith("/a", "media");
  });
});
