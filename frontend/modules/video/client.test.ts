import { describe, expect, it, vi } from "vitest";
import type { EngineClient } from "../../sidecar/client";
import { videoScreenClient } from "./client";

describe("videoScreenClient", () => {
  it("lets a plan time out like any command while scans and runs wait without a silence limit", async () => {
    const send = vi.fn(async (_name: string, _payload?: unknown, _options?: unknown) => ({}));
    const client = { send, on: vi.fn(), ready: Promise.resolve(), shutdown: vi.fn() } as unknown as EngineClient;
    const video = videoScreenClient(client);
    for (const name of ["plan_conversions", "scan_videos", "convert_videos", "read_thumbnail"]) await video.send(name, {});
    expect(send.mock.calls.map((c) => [c[0], c[2]])).toEqual([
      ["plan_conversions", {}],
      ["scan_videos", { timeoutMs: null }],
      ["convert_videos", { timeoutMs: null }],
      ["read_thumbnail", {}],
    ]);
  });
});
