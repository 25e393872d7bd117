import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { PictureEngineClient } from "./convert-engine";
import { BlockingThrobberProvider } from "../../wizard/throbber";
import { IconMakerScreen } from "./icon-maker";

vi.mock("../../services/native", async (original) => ({
  ...(await original<object>()),
  openPathDialog: vi.fn(async ({ directory }: { directory?: boolean }) => (directory ? "/out/icons" : "/in/logo.png")),
  revealPathInNative: vi.fn(async () => undefined),
}));

afterEach(cleanup);

/** An engine that checks a 256 px source (one Android size too large) and writes what `make` answers. */
function engine(make: () => Promise<unknown>) {
  const plans: { targets: string[]; outputDir: string }[] = [];
  const send = vi.fn((command: string, payload: { plan?: { targets: string[]; outputDir: string } }) => {
    if (command === "read_thumbnail") return Promise.resolve({ mimeType: "image/png", base64: "AA==" });
    if (command === "preview_icon_set") {
      plans.push(payload.plan!);
      return Promise.resolve({ sourceWidth: 256, sourceHeight: 256, targets: [{ target: "android", requestedSizes: [48, 72, 512], missingSizes: [512] }] });
    }
    if (command === "make_icon_set") return make();
    return Promise.resolve({});
  });
  const client = { send, on: () => () => {} } as unknown as PictureEngineClient;
  return { client, send, plans };
}

/** Source picked, output folder typed, Android alone ticked, on to the review. */
async function toReview(client: PictureEngineClient) {
  render(
    <BlockingThrobberProvider>
      <IconMakerScreen client={client} />
    </BlockingThrobberProvider>,
  );
  fireEvent.click(screen.getByRole("button", { name: "Choose source image" }));
  await screen.findByText("logo.png");
  fireEvent.change(screen.getByLabelText("Output folder"), { target: { value: "/out/icons" } });
  fireEvent.click(screen.getByRole("button", { name: "None" }));
  fireEvent.click(screen.getByRole("checkbox", { name: /^Android/ }));
  fireEvent.click(screen.getByRole("button", { name: "Next: Review" }));
  await screen.findByText(/Source: 256 × 256px/);
}

describe("Icon Maker", () => {
  it("checks the current plan, holds Generate until a short source is accepted, and lists what was written", async () => {
    const { client, send, plans } = engine(async () => ({
      outputs: [{ target: "android", path: "/out/icons/android", files: ["a.png", "b.png"] }],
      warnings: ["512 px skipped"],
      sizeSummary: [{ target: "android", requestedSizes: [48, 72, 512], missingSizes: [512] }],
    }));
    await toReview(client);
    expect(plans.at(-1)).toMatchObject({ targets: ["android"], outputDir: "/out/icons" });
    expect(screen.getByText("Source too small for 1 requested sizes")).toBeTruthy();

    const generate = () => screen.getByRole("button", { name: "Generate Android icons" });
    expect(generate()).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("checkbox", { name: /Generate only the 2 supported sizes/ }));
    expect(generate()).toHaveProperty("disabled", false);
    await act(async () => fireEvent.click(generate()));

    const summary = await screen.findByTestId("icon-outputs-summary");
    expect(summary.textContent).toBe("2 of 3 requested sizes rendered. 1 target written to disk.");
    const row = document.querySelector('tr[data-target="android"]') as HTMLElement;
    expect(within(row).getAllByRole("cell").map((c) => c.textContent)).toEqual(["Android", "/out/icons/android", "2", "Incomplete"]);
    expect(screen.getByText("512 px skipped")).toBeTruthy();
    expect(send).toHaveBeenCalledWith("make_icon_set", { plan: expect.objectContaining({ targets: ["android"] }) });
    expect(screen.getByRole("button", { name: "Generate again" })).toBeTruthy();
  });

  it.each([
    ["the engine fails", () => Promise.reject(new Error("disk full")), "disk full", false],
    ["nothing is written", () => Promise.resolve({ outputs: [], warnings: [] }), "No icon assets were written.", true],
  ])("shows the failure when %s, and going back clears it", async (_name, make, text, listed) => {
    const { client } = engine(make);
    await toReview(client);
    fireEvent.click(screen.getByRole("checkbox", { name: /Generate only/ }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Generate Android icons" })));
    const alert = (await screen.findByText("Generation failed")).closest('[role="alert"]')!;
    expect(alert.textContent).toContain(text);
    expect(screen.queryByTestId("icon-outputs-summary") !== null).toBe(listed);
    fireEvent.click(screen.getByRole("button", { name: /back/i }));
    expect(screen.queryByText("Generation failed")).toBeNull();
  });
});
