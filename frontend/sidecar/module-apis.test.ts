import type { EngineClient } from "./client";
import { createEngineLock } from "./engine-lock";
import { command } from "./commands";
import { conversionControls } from "./module-apis";

const CONTROLS = {
  pauseConversion: command<Record<string, never> | undefined>("pause_conversion", 5_000),
  resumeConversion: command<Record<string, never> | undefined>("resume_conversion", 5_000),
  cancelConversion: command<{ reason?: string } | undefined>("cancel_conversion", 5_000),
};

function fakeClient() {
  const sent: [string, unknown][] = [];
  const client = { send: async (command: string, payload?: unknown) => (sent.push([command, payload]), { ok: true }) } as unknown as EngineClient;
  return { sent, client };
}

describe("conversion controls", () => {
  it("send their commands, with an empty payload when none is given", async () => {
    const { sent, client } = fakeClient();
    const controls = conversionControls("video", "Video Convert", () => client, CONTROLS, createEngineLock());
    await controls.pauseConversion();
    await controls.resumeConversion({});
    await controls.cancelConversion({ reason: "user-cancel" });
    expect(sent).toEqual([
      ["pause_conversion", {}],
      ["resume_conversion", {}],
      ["cancel_conversion", { reason: "user-cancel" }],
    ]);
  });

  it.each([
    ["watchdog", "Watchdog A", true],
    ["compress", "Video Compress", true],
    ["wizard", "Video Convert", false],
  ] as const)("while %s holds the engine, a control is refused: %s", async (owner, label, refused) => {
    const { sent, client } = fakeClient();
    const lock = createEngineLock();
    await lock.acquire("video", owner, label);
    const controls = conversionControls("video", "the jobs page", () => client, CONTROLS, lock);
    const answer = controls.pauseConversion();
    if (refused) {
      await expect(answer).rejects.toThrow(`Cannot control ${label} from the jobs page.`);
      expect(sent).toEqual([]);
    } else {
      await expect(answer).resolves.toEqual({ ok: true });
      expect(sent).toEqual([["pause_conversion", {}]]);
    }
  });
});
