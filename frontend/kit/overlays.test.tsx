import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  AlertDialog,
  AlertDialogClose,
  AlertDialogPopup,
  AlertDialogTitle,
  AlertDialogTrigger,
  Button,
  Dialog,
  DialogFooter,
  DialogPopup,
  DialogTitle,
  DialogTrigger,
  Menu,
  MenuCheckboxItem,
  MenuItem,
  MenuPopup,
  MenuTrigger,
  Select,
  SelectItem,
  SelectPopup,
  SelectTrigger,
  SelectValue,
  Tooltip,
  TooltipPopup,
  TooltipTrigger,
} from "./index";

const originalMatchMedia = window.matchMedia;

function viewportWidth(px: number) {
  window.matchMedia = ((query: string) => ({
    matches: query.includes("max-width: 639.98px") ? px < 640 : false,
    media: query,
    addEventListener: () => {},
    removeEventListener: () => {},
  })) as unknown as typeof window.matchMedia;
}

afterEach(() => {
  window.matchMedia = originalMatchMedia;
  vi.useRealTimers();
});

const popupOf = (title: string) => screen.getByText(title).closest('[data-slot="dialog-popup"],[data-slot="alert-dialog-popup"]') as HTMLElement;

describe("Dialog", () => {
  it("dims the dialog beneath a nested one and brings it back when that closes", async () => {
    const user = userEvent.setup();
    render(
      <Dialog>
        <DialogTrigger render={<Button />}>Open outer</DialogTrigger>
        <DialogPopup>
          <DialogTitle>Outer</DialogTitle>
          <Dialog>
            <DialogTrigger render={<Button />}>Open inner</DialogTrigger>
            <DialogPopup>
              <DialogTitle>Inner</DialogTitle>
            </DialogPopup>
          </Dialog>
        </DialogPopup>
      </Dialog>,
    );
    await user.click(screen.getByText("Open outer"));
    await user.click(await screen.findByText("Open inner"));
    await screen.findByText("Inner");
    const outer = popupOf("Outer");
    expect(outer).toHaveAttribute("data-nested-dialog-open");
    expect(outer.style.getPropertyValue("--nested-dialogs")).toBe("1");
    expect(outer.className).toContain("opacity-[calc(1-var(--nested-dialogs))]");

    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByText("Inner")).not.toBeInTheDocument());
    expect(popupOf("Outer")).not.toHaveAttribute("data-nested-dialog-open");
    expect(screen.getByText("Open inner")).toHaveFocus();
  });

  it("takes the focus, reports each way of closing, and gives the focus back", async () => {
    const user = userEvent.setup();
    const reasons: string[] = [];
    render(
      <Dialog onOpenChange={(open, details) => !open && reasons.push(details.reason)}>
        <DialogTrigger render={<Button />}>Open</DialogTrigger>
        <DialogPopup>
          <DialogTitle>Settings</DialogTitle>
          <DialogFooter variant="bare">
            <Button>Save</Button>
          </DialogFooter>
        </DialogPopup>
      </Dialog>,
    );
    const trigger = screen.getByText("Open");
    await user.click(trigger);
    const popup = await screen.findByRole("dialog");
    await waitFor(() => expect(popup.contains(document.activeElement)).toBe(true));
    expect(screen.getByRole("button", { name: "Close" })).toHaveAttribute("data-variant", "ghost");

    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
    expect(trigger).toHaveFocus();

    await user.click(trigger);
    await screen.findByRole("dialog");
    fireEvent.pointerDown(document.querySelector('[data-slot="dialog-backdrop"]')!);
    fireEvent.mouseDown(document.querySelector('[data-slot="dialog-backdrop"]')!);
    fireEvent.click(document.querySelector('[data-slot="dialog-backdrop"]')!);
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());

    await user.click(trigger);
    await user.click(await screen.findByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
    expect(reasons).toEqual(["escape-key", "outside-press", "close-press"]);
  });

  it("has no X button without showCloseButton and still closes on Escape", async () => {
    const user = userEvent.setup();
    render(
      <Dialog defaultOpen>
        <DialogPopup showCloseButton={false}>
          <DialogTitle>Bare</DialogTitle>
        </DialogPopup>
      </Dialog>,
    );
    await screen.findByRole("dialog");
    expect(screen.queryByRole("button", { name: "Close" })).not.toBeInTheDocument();
    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
  });

  it.each([
    [639, true, true],
    [640, true, false],
    [400, false, false],
  ])("at %d px wide with bottomStickOnMobile=%s docks to the bottom: %s", async (width, stick, docked) => {
    viewportWidth(width);
    render(
      <Dialog defaultOpen>
        <DialogPopup bottomStickOnMobile={stick}>
          <DialogTitle>Dock</DialogTitle>
        </DialogPopup>
      </Dialog>,
    );
    const popup = await screen.findByRole("dialog");
    const viewport = document.querySelector('[data-slot="dialog-viewport"]')!;
    if (docked) {
      expect(popup).toHaveAttribute("data-docked");
      expect(popup.className).toContain("rounded-none");
      expect(popup.className).not.toContain("max-w-[512px]");
      expect(viewport.className).toContain("grid-rows-[1fr_auto]");
    } else {
      expect(popup).not.toHaveAttribute("data-docked");
      expect(popup.className).toContain("max-w-[512px]");
      expect(popup.className).toContain("rounded-[9px]");
      expect(viewport.className).toContain("grid-rows-[1fr_auto_3fr]");
    }
  });
});

describe("AlertDialog", () => {
  it("ignores a press on its backdrop and closes on Escape", async () => {
    const user = userEvent.setup();
    render(
      <AlertDialog>
        <AlertDialogTrigger render={<Button />}>Delete</AlertDialogTrigger>
        <AlertDialogPopup>
          <AlertDialogTitle>Delete preset?</AlertDialogTitle>
          <AlertDialogClose render={<Button />}>Cancel</AlertDialogClose>
        </AlertDialogPopup>
      </AlertDialog>,
    );
    await user.click(screen.getByText("Delete"));
    await screen.findByRole("alertdialog");
    const backdrop = document.querySelector('[data-slot="alert-dialog-backdrop"]')!;
    fireEvent.pointerDown(backdrop);
    fireEvent.mouseDown(backdrop);
    fireEvent.click(backdrop);
    await act(async () => {});
    expect(screen.getByRole("alertdialog")).toBeInTheDocument();
    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument());
  });
});

describe("Menu and Select", () => {
  it("closes the menu on an item but not on a checkbox item", async () => {
    const user = userEvent.setup();
    const picked = vi.fn();
    render(
      <Menu>
        <MenuTrigger render={<Button />}>Actions</MenuTrigger>
        <MenuPopup>
          <MenuCheckboxItem>Show hidden</MenuCheckboxItem>
          <MenuItem variant="destructive" onClick={picked}>
            Remove
          </MenuItem>
        </MenuPopup>
      </Menu>,
    );
    await user.click(screen.getByText("Actions"));
    const popup = await screen.findByRole("menu");
    expect(popup).toHaveAttribute("data-slot", "menu-popup");
    expect(popup.className).toContain("min-w-32");
    await user.click(screen.getByText("Show hidden"));
    expect(screen.getByRole("menuitemcheckbox")).toHaveAttribute("aria-checked", "true");
    expect(screen.getByRole("menu")).toBeInTheDocument();
    expect(screen.getByText("Remove").closest('[data-slot="menu-item"]')).toHaveAttribute("data-variant", "destructive");
    await user.click(screen.getByText("Remove"));
    expect(picked).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(screen.queryByRole("menu")).not.toBeInTheDocument());
  });

  it("shows the placeholder, then the label the items give for the chosen value", async () => {
    const user = userEvent.setup();
    const items = { mp3: "MP3", flac: "FLAC" };
    render(
      <Select items={items}>
        <SelectTrigger aria-label="Format">
          <SelectValue placeholder="Pick a format" />
        </SelectTrigger>
        <SelectPopup>
          {Object.entries(items).map(([value, label]) => (
            <SelectItem key={value} value={value}>
              {label}
            </SelectItem>
          ))}
        </SelectPopup>
      </Select>,
    );
    const value = document.querySelector('[data-slot="select-value"]')!;
    expect(value).toHaveTextContent("Pick a format");
    await user.click(screen.getByLabelText("Format"));
    await user.click(await screen.findByRole("option", { name: "FLAC" }));
    await waitFor(() => expect(value).toHaveTextContent("FLAC"));
  });
});

describe("Tooltip", () => {
  it.each([
    [undefined, 599, 1],
    [0, 0, 0],
  ])("with delay %s stays closed for %d ms and opens after %d ms more", async (delay, before, after) => {
    vi.useFakeTimers();
    render(
      <Tooltip>
        <TooltipTrigger delay={delay} render={<button type="button" />}>
          Help
        </TooltipTrigger>
        <TooltipPopup>Tip text</TooltipPopup>
      </Tooltip>,
    );
    const trigger = screen.getByText("Help");
    fireEvent.pointerEnter(trigger, { pointerType: "mouse" });
    fireEvent.mouseEnter(trigger);
    fireEvent.mouseOver(trigger);
    fireEvent.pointerMove(trigger, { pointerType: "mouse" });
    fireEvent.mouseMove(trigger);
    if (before > 0) {
      await act(async () => {
        vi.advanceTimersByTime(before);
      });
      expect(document.querySelector('[data-slot="tooltip-popup"]')).not.toBeInTheDocument();
    }
    await act(async () => {
      vi.advanceTimersByTime(after);
    });
    expect(document.querySelector('[data-slot="tooltip-popup"]')).toHaveTextContent("Tip text");
  });

  it("describes its trigger with the tip's text while closed, after the caller's own description", () => {
    render(
      <>
        <p id="own">Opens the guide.</p>
        <Tooltip>
          <TooltipTrigger aria-describedby="own" render={<button type="button" />}>
            Help
          </TooltipTrigger>
          <TooltipPopup>Tip text</TooltipPopup>
        </Tooltip>
        <Tooltip>
          <TooltipTrigger render={<button type="button" />}>Bare</TooltipTrigger>
        </Tooltip>
      </>,
    );
    expect(document.querySelector('[data-slot="tooltip-popup"]')).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Help" })).toHaveAccessibleDescription("Opens the guide. Tip text");
    // A trigger without a popup names no description that does not exist.
    expect(screen.getByRole("button", { name: "Bare" })).not.toHaveAttribute("aria-describedby");
  });
});
