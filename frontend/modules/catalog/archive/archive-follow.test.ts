import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FlowStore } from "../../../flows/flow-store";
import type { QuillanPull } from "./archive-records";
import { followQuillanPull, PULL_KEY, PULL_POLL_MS } from "./archive-state";

const pull = (status: QuillanPull["status"]): QuillanPull => ({ id: "p1", status, total: 3, verified: 1, waiting: 1 }) as QuillanPull;

describe("following a pull", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("keeps the state the user's pause gave while a poll was out, not the poll's older answer", async () => {
    const store = new FlowStore();
    store.set(PULL_KEY, pull("waiting"));
    let answer: (value: QuillanPull) => void = () => {};
    const getQuillanPull = vi.fn(() => new Promise<QuillanPull>((resolve) => (answer = resolve)));
    followQuillanPull(store, { getQuillanPull });
    await vi.advanceTimersByTimeAsync(PULL_POLL_MS);
    expect(getQuillanPull).toHaveBeenCalledTimes(1);
    // The pause's answer comes in while the poll asked before it is still out.
    store.set(PULL_KEY, pull("paused"));
    answer(pull("waiting"));
    await vi.advanceTimersByTimeAsync(0);
    expect(store.get<QuillanPull | null>(PULL_KEY, null)?.status).toBe("paused");
    // A paused pull is not asked about again.
    await vi.advanceTimersByTimeAsync(3 * PULL_POLL_MS);
    expect(getQuillanPull).toHaveBeenCalledTimes(1);
  });

  it("keeps each answer while nothing else changed the record, and stops once the pull is done", async () => {
    const store = new FlowStore();
    store.set(PULL_KEY, pull("waiting"));
    const answers = [pull("running"), pull("completed")];
    const getQuillanPull = vi.fn(async () => answers.shift()!);
    followQuillanPull(store, { getQuillanPull });
    await vi.advanceTimersByTimeAsync(PULL_POLL_MS);
    expect(store.get<QuillanPull | null>(PULL_KEY, null)?.status).toBe("running");
    await vi.advanceTimersByTimeAsync(PULL_POLL_MS);
    expect(store.get<QuillanPull | null>(PULL_KEY, null)?.status).toBe("completed");
    await vi.advanceTimersByTimeAsync(3 * PULL_POLL_MS);
    expect(getQuillanPull).toHaveBeenCalledTimes(2);
  });
});
