import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { CatalogExamplePreview, ProtectPillarFrame } from "./preview";

const badges = () => screen.getAllByText(/^(Last check passed|Offline)$/).map((b) => b.textContent);

describe("the preview pages", () => {
  it("on Protect, another example collection changes the notice, the copies and their badges", () => {
    render(<CatalogExamplePreview path="/cleanup/protect" navigate={vi.fn()} />);
    expect(screen.getByText("Two checked copies on separate devices. Last check found no differences.")).toBeInTheDocument();
    expect(badges()).toEqual(["Last check passed", "Last check passed"]);

    fireEvent.click(screen.getByRole("button", { name: "Drive offline" }));
    expect(screen.getByText("USB photo drive is offline. Reconnect it before checking that copy again.")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Copies of Summer trips" })).toBeInTheDocument();
    expect(badges()).toEqual(["Offline", "Last check passed"]);

    fireEvent.click(screen.getByRole("button", { name: "Only 1 copy" }));
    expect(screen.getByText(/Only one saved copy exists/)).toBeInTheDocument();
    expect(badges()).toEqual(["Last check passed"]);
    expect(screen.getByText("7,293 files · 38.2 GB", { selector: ".catalog-preview-scope span" })).toBeInTheDocument();
  });

  it("on Organize, a tool's dialog works on the chosen collection, and Organize pictures leads to the real screen", async () => {
    const navigate = vi.fn();
    render(<CatalogExamplePreview path="/cleanup/organize" navigate={navigate} />);
    fireEvent.click(screen.getByRole("button", { name: "Old laptop" }));
    fireEvent.click(screen.getByRole("button", { name: /^Rename files/ }));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("Collection: Old laptop")).toBeInTheDocument();
    expect(within(dialog).getByText("IMG_2048.jpg → 2018-07-14 Lake trip 001.jpg")).toBeInTheDocument();
    expect(within(dialog).queryByRole("button", { name: "Open the pictures organizer" })).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Close preview" }));

    fireEvent.click(screen.getByRole("button", { name: /^Organize pictures/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Open the pictures organizer" }));
    expect(navigate).toHaveBeenCalledWith("/cleanup/pictures");
  });

  // Every preview tool whose working screen exists leads to it.
  it.each([
    ["/cleanup/organize", /^Rename files/, "Open the Organize review", "/cleanup/review"],
    ["/cleanup/organize", /^Arrange folders/, "Open the Organize review", "/cleanup/review"],
    ["/cleanup/organize", /^Fix metadata/, "Open the Organize review", "/cleanup/review"],
    ["/cleanup/organize", /^More file tools/, "Open the Organize review", "/cleanup/review"],
    ["/cleanup/organize", /^Review duplicates/, "Open the Clean Up review", "/cleanup/cleanup"],
    ["/cleanup/protect", /^Verify copies$/, "Open Save files", "/cleanup/library"],
    ["/cleanup/protect", /^\+ Add another copy/, "Open Save files", "/cleanup/library"],
    ["/cleanup/protect", /^Explore/, "Open the cloud archive", "/cleanup/archive"],
  ])("on %s, %s leads to %s", async (page, opener, button, route) => {
    const navigate = vi.fn();
    render(<CatalogExamplePreview path={page} navigate={navigate} />);
    fireEvent.click(screen.getAllByRole("button", { name: opener })[0]);
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: button }));
    expect(navigate).toHaveBeenCalledWith(route);
  });

  it("the Protect frame leads back to the Protect page", () => {
    const navigate = vi.fn();
    render(
      <ProtectPillarFrame navigate={navigate}>
        <p>screen</p>
      </ProtectPillarFrame>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Back to Backups" }));
    expect(navigate).toHaveBeenCalledWith("/cleanup/protect");
  });
});
