import { acquireForWizardRun, createEngineLock, EngineLockTimeoutError, type EngineLockOwner } from "./engine-lock";

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("engine lock", () => {
  it("grants a free engine at once and serves waiters first in, first out", async () => {
    const lock = createEngineLock();
    const order: string[] = [];
    const first = lock.acquire("audio", "wizard", "Audio Convert");
    const second = lock.acquire("audio", "watchdog", "Watchdog A", "w1").then((r) => (order.push("w1"), r));
    const third = lock.acquire("audio", "metadata", "Audio Metadata Convert Pass").then((r) => (order.push("meta"), r));
    expect(lock.holder("audio")?.owner).toBe("wizard");
    const releaseFirst = await first;
    await tick();
    expect(order).toEqual([]);
    releaseFirst();
    expect(lock.holder("audio")).toEqual({ module: "audio", owner: "watchdog", label: "Watchdog A", key: "w1" });
    const releaseSecond = await second;
    releaseFirst(); // a second call releases nothing: the watchdog keeps the engine
    expect(lock.holder("audio")?.owner).toBe("watchdog");
    releaseSecond();
    (await third)();
    expect(order).toEqual(["w1", "meta"]);
    expect(lock.isHeld("audio")).toBe(false);
  });

  it("tryAcquire on a held engine answers nothing and does not queue; modules are independent", async () => {
    const lock = createEngineLock();
    const release = await lock.acquire("audio", "wizard", "Audio Convert");
    expect(lock.tryAcquire("audio", "automation", "AI assistant conversion")).toBeUndefined();
    const video = lock.tryAcquire("video", "automation", "AI assistant conversion");
    expect(video).toBeTypeOf("function");
    release();
    expect(lock.isHeld("audio")).toBe(false);
    expect(lock.holder("video")?.owner).toBe("automation");
  });

  it.each([
    [{ owner: "watchdog", key: "w1" }, ["wizard", "watchdog:w2"]],
    [{ owner: "watchdog" }, ["wizard"]],
    [{}, []],
    [{ owner: "", key: "w2" }, ["watchdog:w1", "wizard", "watchdog:w1"]],
  ])("dropQueued(%j) removes only matching waiters, who resume with a release that does nothing", async (filter, kept) => {
    const lock = createEngineLock();
    const releaseHolder = lock.tryAcquire("audio", "automation", "AI assistant conversion")!;
    const requests: [string, string, string?][] = [
      ["watchdog", "Watchdog A", "w1"],
      ["wizard", "Audio Convert"],
      ["watchdog", "Watchdog B", "w2"],
      ["watchdog", "Watchdog A", "w1"],
    ];
    const resumed: string[] = [];
    const releases = new Map<string, () => void>();
    requests.forEach(([owner, label, key], i) => {
      void lock.acquire("audio", owner as "watchdog", label, key).then((release) => {
        const name = key ? `${owner}:${key}` : owner;
        resumed.push(name);
        releases.set(`${i}`, release);
      });
    });
    expect(lock.dropQueued("audio", filter)).toBe(requests.length - kept.length);
    await tick();
    const droppedCount = resumed.length;
    expect(droppedCount).toBe(requests.length - kept.length);
    for (const release of releases.values()) release(); // no-op releases
    expect(lock.holder("audio")?.owner).toBe("automation");
    resumed.length = 0;
    releases.clear();
    releaseHolder();
    for (let i = 0; i < kept.length; i += 1) {
      await tick();
      const [, release] = [...releases.entries()].at(-1)!;
      release();
    }
    expect(resumed).toEqual(kept);
    expect(lock.isHeld("audio")).toBe(false);
  });

  it("a waiter with a time-out leaves the queue with a sentence naming the holder; the others keep their turn", async () => {
    vi.useFakeTimers();
    try {
      const lock = createEngineLock();
      const release = await lock.acquire("audio", "watchdog", "Watchdog Music inbox", "w1");
      const impatient = lock.acquire("audio", "wizard", "Audio Convert", undefined, { timeoutMs: 120_000 });
      const patient = lock.acquire("audio", "metadata", "Audio Metadata Convert Pass");
      impatient.catch(() => {});
      await vi.advanceTimersByTimeAsync(120_000);
      await expect(impatient).rejects.toThrow(
        "Audio Convert could not start: Watchdog Music inbox kept the engine busy for more than 2 minutes. Try again when it has finished.",
      );
      await expect(impatient).rejects.toBeInstanceOf(EngineLockTimeoutError);
      release();
      (await patient)();
      expect(lock.isHeld("audio")).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<[EngineLockOwner | null, boolean]>([
    [null, true],
    ["explorer", true],
    ["watchdog", false],
    ["wizard", false],
  ])("a wizard's run with the engine held by %s starts at once: %s", async (owner, atOnce) => {
    const lock = createEngineLock();
    const releaseHolder = owner ? await lock.acquire("video", owner, "Holder") : () => undefined;
    let released: (() => void) | undefined;
    void acquireForWizardRun(lock, "video", "Video Convert").then((r) => (released = r));
    await tick();
    expect(released !== undefined).toBe(atOnce);
    if (owner === "explorer") {
      // Under a file-manager job's hold, the run's release leaves that hold alone.
      released!();
      expect(lock.holder("video")?.owner).toBe("explorer");
    }
    releaseHolder();
    await tick();
    released!();
    expect(lock.isHeld("video")).toBe(false);
  });
});
