import { describe, expect, it, vi } from "vitest";
import { emit, listen, listenerCount, once, unlisten } from "./event";
import { installMockHost } from "./testing";

describe("host events", () => {
  it("delivers events to a listener until it unlistens, and frees its callback", async () => {
    const host = installMockHost();
    const handler = vi.fn();
    const stop = await listen<{ paths: string[] }>("drop", handler);
    expect(host.callsOf("plugin:event|listen")[0].args).toMatchObject({ event: "drop", target: { kind: "Any" } });
    expect(listenerCount("drop")).toBe(1);

    host.emitEvent("drop", { paths: ["/a"] });
    host.emitEvent("other", 1);
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler.mock.calls[0][0]).toMatchObject({ event: "drop", payload: { paths: ["/a"] } });

    const callbacksBefore = host.callbackIds().length;
    stop();
    stop();
    await Promise.resolve();
    expect(listenerCount("drop")).toBe(0);
    expect(host.callbackIds().length).toBe(callbacksBefore - 1);
    expect(host.callsOf("plugin:event|unlisten")).toHaveLength(1);
    host.emitEvent("drop", { paths: ["/b"] });
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("keeps two listeners of one event apart", async () => {
    const host = installMockHost();
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await listen("tick", first);
    await listen("tick", second);
    stopFirst();
    host.emitEvent("tick", 1);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    expect(listenerCount("tick")).toBe(1);
  });

  it("frees the callback and rejects with the host's text when the subscription is refused", async () => {
    const host = installMockHost();
    host.handle("plugin:event|listen", () => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    await expect(listen("drop", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    expect(host.callbackIds()).toEqual([]);
    expect(listenerCount("drop")).toBe(0);
  });

  it("unlisten of an unknown id does not reach the host", async () => {
    const host = installMockHost();
    await unlisten("drop", 99);
    expect(host.callsOf("plugin:event|unlisten")).toHaveLength(0);
  });

  it("once fires a single time; emit reaches page listeners through the host", async () => {
    installMockHost();
    const handler = vi.fn();
    await once("ready", handler);
    await emit("ready", { ok: true });
    await emit("ready", { ok: false });
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler.mock.calls[0][0].payload).toEqual({ ok: true });
  });
});
