import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { FlowStore, JobsContext } from "../flows/flow-store";
import { installMockHost } from "../host/testing";
import { BlockingThrobberProvider } from "../wizard/throbber";
import { LIBRARY_STORAGE_KEY } from "./library";
import { MediaPlayerPage } from "./media-player-page";
import { MediaScanThrobber } from "./media-scan-throbber";

function mountPage(store = new FlowStore()) {
  const jobs = { getStore: () => store, subscribeActive: () => () => {}, getActiveSnapshot: () => new Set<string>() };
  render(
    <JobsContext.Provider value={jobs}>
      <BlockingThrobberProvider>
        <MediaScanThrobber />
        <MediaPlayerPage />
      </BlockingThrobberProvider>
    </JobsContext.Provider>,
  );
  return store;
}

const storedPaths = () => (JSON.parse(window.localStorage.getItem(LIBRARY_STORAGE_KEY) ?? "[]") as { path: string }[]).map((i) => i.path);
const notice = () => document.querySelector(".media-player__notice")?.textContent;

describe("MediaPlayerPage", () => {
  it("adds picked files once per path in any letter case, sniffing .ts files, and drops stored entries of the wrong kind", async () => {
    window.localStorage.setItem(LIBRARY_STORAGE_KEY, JSON.stringify([
      { id: "/m/a.mp3", kind: "audio", name: "a.mp3", path: "/m/a.mp3", folder: "m", addedAt: 1, src: "x" },
      { id: "/m/b.png", kind: "video", name: "b.png", path: "/m/b.png", folder: "m", addedAt: 1, src: "x" },
    ]));
    const host = installMockHost();
    host.handle("plugin:dialog|open", () => ["/m/A.MP3", "/m/notes.txt", "/m/clip.ts", "/m/code.ts"]);
    let nextRid = 0;
    const opened = new Map<number, string>();
    host.handle("plugin:fs|open", (args) => (opened.set(++nextRid, String(args.path)), nextRid));
    host.handle("plugin:fs|read", (args) => {
      const bytes = new Uint8Array(752);
      if (opened.get(Number(args.rid))?.endsWith("clip.ts")) for (let i = 3; i < 752; i += 188) bytes[i] = 0x47;
      return bytes.buffer;
    });
    host.handle("plugin:resources|close", () => null);
    mountPage();

    await userEvent.click(screen.getAllByRole("button", { name: "Add files" })[0]);
    await waitFor(() => expect(notice()).toBe("2 files added to your library."));
    expect(storedPaths()).toEqual(["/m/a.mp3", "/m/clip.ts"]);
    expect(host.callsOf("plugin:resources|close")).toHaveLength(2);
    expect(host.callsOf("plugin:dialog|open")[0].args.options).toMatchObject({ title: "Add media files", multiple: true });
  });

  it("keeps what a cancelled scan found so far and says how much", async () => {
    const host = installMockHost();
    const store = new FlowStore();
    host.handle("plugin:dialog|open", () => ["/a", "/b"]);
    host.handle("plugin:fs|read_dir", (args) => {
      if (args.path === "/a") return [{ name: "one.flac", isFile: true, isDirectory: false, isSymlink: false }];
      store.set("scanCancelRequested", true);
      return [{ name: "two.flac", isFile: true, isDirectory: false, isSymlink: false }];
    });
    mountPage(store);

    await userEvent.click(screen.getAllByRole("button", { name: "Add folder" })[0]);
    await waitFor(() => expect(notice()).toBe("Scan cancelled. 1 file found so far saved to your library."));
    expect(storedPaths()).toEqual(["/a/one.flac"]);
    expect(store.get("scanStatus", "")).toBe("idle");
    for (const button of screen.getAllByRole("button", { name: "Add folder" })) expect(button).toBeEnabled();
  });

  /** The page with a.mp3 and b.mp3 added through its file dialog; answers the spy on playing. */
  async function addTwoFiles() {
    const host = installMockHost();
    host.handle("plugin:dialog|open", () => ["/m/a.mp3", "/m/b.mp3"]);
    const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
    mountPage();
    await userEvent.click(screen.getAllByRole("button", { name: "Add files" })[0]);
    await waitFor(() => expect(notice()).toBe("2 files added to your library."));
    return play;
  }

  it("loads the first of the files added without playing it, and plays only what the user asks for", async () => {
    const play = await addTwoFiles();
    await waitFor(() => expect(document.querySelector(".player-deck audio")?.getAttribute("src")).toContain("a.mp3"));
    expect(document.querySelector(".player-deck__title")?.textContent).toBe("a.mp3");
    expect(play).not.toHaveBeenCalled();

    await userEvent.click(screen.getByRole("button", { name: "b.mp3" }));
    await waitFor(() => expect(play).toHaveBeenCalledTimes(1));
    expect(document.querySelector(".player-deck audio")?.getAttribute("src")).toContain("b.mp3");
  });

  it("restarts the current item when its queue row is played again", async () => {
    const play = await addTwoFiles();
    const row = () => screen.getByRole("button", { name: "a.mp3" });
    await userEvent.click(row());
    const audio = await waitFor(() => {
      const el = document.querySelector<HTMLAudioElement>(".player-deck audio[src]");
      expect(el).not.toBeNull();
      return el!;
    });
    await waitFor(() => expect(play).toHaveBeenCalled());
    const started = play.mock.calls.length;
    let position = 2.5;
    Object.defineProperty(audio, "currentTime", { configurable: true, get: () => position, set: (v: number) => void (position = v) });

    await userEvent.click(row());
    expect(position).toBe(0);
    expect(play).toHaveBeenCalledTimes(started + 1);
    expect(play.mock.contexts[started]).toBe(audio);
  });

  it("starts a small video at once, and a streamed one, opened looping, once its metadata has loaded", async () => {
    const host = installMockHost();
    host.handle("plugin:dialog|open", () => ["/m/small.mp4", "/m/big.mp4"]);
    host.handle("plugin:fs|stat", (args) => ({ size: String(args.path).includes("big") ? 3 * 1024 ** 3 : 1024 }));
    host.handle("plugin:fs|read_file", () => new Uint8Array(1024).buffer);
    const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
    mountPage();
    await userEvent.click(screen.getAllByRole("button", { name: "Add files" })[0]);
    await waitFor(() => expect(notice()).toBe("2 files added to your library."));
    const video = () => document.querySelector<HTMLVideoElement>(".player-deck video")!;

    await userEvent.click(screen.getByRole("button", { name: "small.mp4" }));
    await waitFor(() => expect(video().getAttribute("data-playback-mode")).toBe("memory"));
    await waitFor(() => expect(play).toHaveBeenCalled());
    const started = play.mock.calls.length;

    await userEvent.click(screen.getByRole("button", { name: "big.mp4" }));
    await waitFor(() => expect(video().getAttribute("data-playback-mode")).toBe("stream"));
    expect(video().getAttribute("src")).toContain("big.mp4");
    expect(video().loop).toBe(true);
    expect(play).toHaveBeenCalledTimes(started);
    video().dispatchEvent(new Event("loadedmetadata"));
    expect(play).toHaveBeenCalledTimes(started + 1);
    expect(play.mock.contexts[started]).toBe(video());
    // Once open it no longer loops, so its end ends it and the queue moves on.
    expect(video().loop).toBe(false);
  });

  it("queues what is ticked in the library picker, and plays a picked item", async () => {
    const host = installMockHost();
    host.handle("plugin:dialog|open", () => ["/m/a.mp3", "/m/b.mp3", "/m/c.mp3"]);
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
    mountPage();
    await userEvent.click(screen.getAllByRole("button", { name: "Add files" })[0]);
    await waitFor(() => expect(notice()).toBe("3 files added to your library."));
    const queued = () => [...document.querySelectorAll(".player-queue__name")].map((b) => b.textContent);
    expect(queued()).toEqual(["a.mp3", "b.mp3", "c.mp3"]);
    await userEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(queued()).toEqual([]);

    await userEvent.click(screen.getByRole("button", { name: "Select from library" }));
    await userEvent.click(screen.getByRole("checkbox", { name: "Select b.mp3" }));
    await userEvent.click(screen.getByRole("checkbox", { name: "Select c.mp3" }));
    await userEvent.click(screen.getByRole("checkbox", { name: "Select c.mp3" }));
    expect(screen.getByRole("checkbox", { name: "Select b.mp3" })).toHaveAttribute("aria-checked", "true");
    await userEvent.click(screen.getByRole("button", { name: "Add selected (1)" }));
    expect(queued()).toEqual(["b.mp3"]);
    expect(screen.getByRole("checkbox", { name: "Select b.mp3" })).toHaveAttribute("aria-checked", "false");

    await userEvent.click(screen.getByRole("button", { name: "Play c.mp3" }));
    await waitFor(() => expect(document.querySelector(".player-deck__title")?.textContent).toBe("c.mp3"));
  });

  it("says so when the storage refuses the library, which still holds for this session", async () => {
    const host = installMockHost();
    host.handle("plugin:dialog|open", () => ["/m/a.mp3"]);
    mountPage();
    expect(screen.queryByRole("alert")).toBeNull();
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    });
    await userEvent.click(screen.getAllByRole("button", { name: "Add files" })[0]);
    await waitFor(() => expect(notice()).toBe("1 file added to your library."));
    await userEvent.click(screen.getByRole("tab", { name: /^Library/ }));
    expect((await screen.findByRole("alert")).textContent).toBe("The library is too large to keep: its 1 items stay until Vorn closes. Remove some to keep the rest.");
  });
});
