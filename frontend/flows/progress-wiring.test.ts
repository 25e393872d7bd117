import type { EngineClient, EngineEventHandler } from "../sidecar/client";
import { FlowStore } from "./flow-store";
import { wireMediaProgress } from "./progress-wiring";

function mediaClient() {
  const handlers = new Map<string, EngineEventHandler>();
  const client = { on: (event: string, handler: EngineEventHandler) => (handlers.set(event, handler), () => handlers.delete(event)) } as unknown as EngineClient;
  return { client, emit: (event: string, payload: unknown) => handlers.get(event)?.(payload) };
}

describe("picture and video progress into the flow stores", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] }));
  afterEach(() => vi.useRealTimers());

  it("keeps one result row per input and output, the later one last, and at most 500", () => {
    const { client, emit } = mediaClient();
    const store = new FlowStore();
    store.setMany({ step: "progress", resultItems: [{ input: "a", output: "a.png", n: 0 }, "not-an-object"] });
    wireMediaProgress(client, [store], { withItems: true });
    emit("convert-progress", { completed: 1, total: 3, currentInput: "b", item: { input: "a", output: "a.png", n: 1 } });
    emit("convert-progress", { completed: 2, total: 3, item: { input: "b", n: 2 } });
    vi.advanceTimersByTime(16);
    expect(store.get("resultItems", [])).toEqual(["not-an-object", { input: "a", output: "a.png", n: 1 }, { input: "b", n: 2 }]);
    expect(store.get("progressSnapshot", null)).toEqual({ completed: 2, total: 3 });
    for (let i = 0; i < 501; i += 1) emit("convert-progress", { completed: 2, total: 3, item: { input: `f${i}` } });
    vi.advanceTimersByTime(16);
    const items = store.get<{ input?: string }[]>("resultItems", []);
    expect(items).toHaveLength(500);
    expect(items.at(-1)!.input).toBe("f500");
  });

  it("settles progress through the fallback timer when frames do not come", () => {
    const { client, emit } = mediaClient();
    const store = new FlowStore();
    store.set("step", "progress");
    wireMediaProgress(client, [store], { withItems: false });
    vi.spyOn(globalThis, "requestAnimationFrame").mockImplementation(() => 1);
    emit("convert-progress", { completed: 1, total: 2 });
    vi.advanceTimersByTime(250);
    expect(store.get("progressIndex", 0)).toBe(1);
  });
});
