import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AiConnectionApi, AiConnectionPoll, AutomationResponse } from "../../automation/ai-connection-api";
import { AiConnectionProvider } from "../../automation/ai-connection-provider";
import { AiConnectionSettingsCard } from "./ai-connection-card";
import { GeneralSettingsPanel } from "./general-panel";
import { installMockHost } from "../../host/testing";
import { I18nProvider } from "../../services/i18n-provider";

const CODE = "ab".repeat(32);
const ID = "0123456789abcdef0123456789abcdef";

/** A scripted shell: `polls` answers each poll in turn (an Error rejects), then idle polls. */
function fakeShell(options: { connected?: boolean; polls?: Array<AiConnectionPoll | Error>; reviewExpires?: number } = {}) {
  let connected = options.connected ?? false;
  const polls = [...(options.polls ?? [])];
  const replies: Array<{ id: string; result: AutomationResponse }> = [];
  const api = {
    info: vi.fn(async () => ({ configured: true, connected, connectorUrl: "https://relay.test/mcp" })),
    review: vi.fn(async () => ({ client: "Test Assistant", callback: "https://assistant.test/cb", expires: options.reviewExpires ?? Date.now() + 600_000 })),
    approve: vi.fn(async () => {
      connected = true;
    }),
    disconnect: vi.fn(async () => {
      connected = false;
    }),
    poll: vi.fn(async () => {
      const next = polls.shift() ?? {};
      if (next instanceof Error) throw next;
      return next;
    }),
    reply: vi.fn(async (id: string, result: AutomationResponse) => {
      replies.push({ id, result });
    }),
    api: vi.fn(async (request: { path: string }) => {
      if (request.path === "/jobs/preview")
        return {
          status: 200,
          data: {
            inputCount: 1,
            outputCount: 1,
            files: [{ input: "/in/a.wav", outputs: ["/out/a.mp3"] }],
            request: { outputDirectory: "/out", operations: { outputs: [{ format: "mp3" }] }, options: { overwrite: false } },
          },
        };
      if (request.path === "/jobs") return { status: 201, data: { jobId: "job_x", status: "completed" } };
      return { status: 200, data: { ok: true } };
    }),
    openConfirmation: vi.fn(async () => ({ id: ID, expires: Date.now() + 600_000 })),
    cancelConfirmation: vi.fn(async () => {}),
    consumeConfirmation: vi.fn(async () => {}),
  };
  return { api: api as unknown as AiConnectionApi & typeof api, replies };
}

function mount(shell: ReturnType<typeof fakeShell>) {
  return render(
    <AiConnectionProvider api={shell.api}>
      <AiConnectionSettingsCard />
    </AiConnectionProvider>,
  );
}

describe("AI connection card and provider", () => {
  afterEach(() => vi.useRealTimers());

  it("pairs: trims the code, keeps upper case refused, reviews, approves and starts polling", async () => {
    const shell = fakeShell();
    mount(shell);
    const reviewButton = await screen.findByRole("button", { name: "Review connection request" });
    expect((document.getElementById("vorn-ai-connector-url") as HTMLInputElement).value).toBe("https://relay.test/mcp");
    const field = document.getElementById("vorn-ai-pairing") as HTMLInputElement;
    await userEvent.click(field);
    await userEvent.paste(CODE.toUpperCase());
    expect(reviewButton).toBeDisabled();
    await userEvent.clear(field);
    await userEvent.paste(`  ${CODE}  `);
    expect(field.value).toBe(CODE);
    await userEvent.click(reviewButton);
    expect(shell.api.review).toHaveBeenCalledWith(CODE);
    expect(await screen.findByText("Test Assistant")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Approve access to this computer" }));
    expect(await screen.findByText("Connected. Vorn is ready for reviewed requests.")).toBeTruthy();
    expect(shell.api.poll).toHaveBeenCalled();
    await userEvent.click(screen.getByRole("button", { name: "Disconnect and stop API work" }));
    await screen.findByRole("button", { name: "Review connection request" });
    expect(shell.api.disconnect).toHaveBeenCalledTimes(1);
  });

  it("keeps approval disabled for an expired pairing review, and shows the failure of a refused code", async () => {
    const shell = fakeShell({ reviewExpires: Date.now() - 1 });
    mount(shell);
    await userEvent.click(await screen.findByLabelText("Pairing code"));
    await userEvent.paste(CODE);
    await userEvent.click(screen.getByRole("button", { name: "Review connection request" }));
    expect(await screen.findByRole("button", { name: "Approve access to this computer" })).toBeDisabled();
    shell.api.review.mockRejectedValueOnce("PAIRING_INVALID");
    await userEvent.click(screen.getByRole("button", { name: "Cancel setup" }));
    await userEvent.click(await screen.findByLabelText("Pairing code"));
    await userEvent.paste(CODE);
    await userEvent.click(screen.getByRole("button", { name: "Review connection request" }));
    expect((await screen.findByRole("alert")).textContent).toMatch(/^Connection setup failed/);
  });

  it("says under the field how far a typed code is and what does not belong in it, and takes a code pasted over lines", async () => {
    mount(fakeShell());
    const field = (await screen.findByLabelText("Pairing code")) as HTMLInputElement;
    const hint = () => document.getElementById(field.getAttribute("aria-describedby")!)!.textContent;
    expect(hint()).toBe("0 of 64 characters");
    await userEvent.click(field);
    await userEvent.paste(CODE.slice(0, 20));
    expect(hint()).toBe("20 of 64 characters");
    await userEvent.paste("G");
    expect(hint()).toBe("A pairing code holds only the digits 0–9 and the lower-case letters a–f.");
    expect(field.getAttribute("aria-invalid")).toBe("true");
    await userEvent.clear(field);
    // Copied from a page that wrapped it: two lines and a space in the middle.
    await userEvent.paste(`${CODE.slice(0, 32)}\n ${CODE.slice(32)}\n`);
    expect(field.value).toBe(CODE);
    expect(hint()).toBe("64 of 64 characters. Ready to review.");
    expect(screen.getByRole("button", { name: "Review connection request" })).toBeEnabled();
  });

  it.each([
    ["AI_CONNECTION_UNAVAILABLE", /^The connection service could not be reached, so the pairing code was not checked/],
    ["AI_SERVICE_NOT_CONFIGURED", /^This build does not have the public connection configured yet, so the pairing code could not be sent/],
    ["PAIRING_INVALID", /^Connection setup failed\. Start the connection again/],
  ])("a review failing with %s names its cause", async (code, expected) => {
    const shell = fakeShell();
    shell.api.review.mockRejectedValueOnce(code);
    mount(shell);
    await userEvent.click(await screen.findByLabelText("Pairing code"));
    await userEvent.paste(CODE);
    await userEvent.click(screen.getByRole("button", { name: "Review connection request" }));
    expect((await screen.findByRole("alert")).textContent).toMatch(expected);
  });

  it("opens the review window for an app-confirmed command while polling goes on, and replies after the accept", async () => {
    const shell = fakeShell({
      connected: true,
      polls: [{ command: { id: "c1", expires: Date.now() + 120_000, request: { method: "POST", path: "/jobs", mediaType: "audio", key: "k", body: {}, confirmation: "app" } }, longPoll: true }],
    });
    mount(shell);
    expect(await screen.findByRole("dialog")).toBeTruthy();
    expect(screen.getByText("Convert 1 audio file?")).toBeTruthy();
    // The dialog moves focus to its safe button once it has opened (after its first frame).
    await waitFor(() => expect(document.activeElement?.textContent).toBe("Don't start"));
    await waitFor(() => expect(shell.api.poll.mock.calls.length).toBeGreaterThan(1));
    await userEvent.dblClick(screen.getByRole("button", { name: "Convert 1 file" }));
    await waitFor(() => expect(shell.replies).toEqual([{ id: "c1", result: { status: 201, data: { jobId: "job_x", status: "completed" } } }]));
    expect(shell.api.api.mock.calls.filter(([r]) => r.path === "/jobs")).toHaveLength(1);
  });

  it("ends the connection when the relay no longer knows the device, and keeps polling after other failures", async () => {
    const shell = fakeShell({ connected: true, polls: [new Error("RELAY_UNAVAILABLE"), { longPoll: true }, new Error("DEVICE_UNAUTHORIZED")] });
    mount(shell);
    await act(async () => {});
    expect(await screen.findByText("Connection expired. Connect again from your AI assistant.", {}, { timeout: 5000 })).toBeTruthy();
    expect(shell.api.disconnect).toHaveBeenCalledTimes(1);
    expect(shell.api.poll).toHaveBeenCalledTimes(3);
  });
});

describe("the General tab", () => {
  it("opens with the AI connection card, then updates, before the suite-wide cards", async () => {
    installMockHost();
    const shell = fakeShell();
    render(
      <I18nProvider>
        <AiConnectionProvider api={shell.api}>
          <GeneralSettingsPanel />
        </AiConnectionProvider>
      </I18nProvider>,
    );
    await screen.findByText("Connect an AI assistant");
    const order = ["Connect an AI assistant", "Updates", "Products"].map((title) => screen.getAllByText(title)[0]);
    for (let i = 1; i < order.length; i++)
      expect(order[i - 1].compareDocumentPosition(order[i]) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });
});
