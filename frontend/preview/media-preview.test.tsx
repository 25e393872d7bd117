import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MOCK_FILE_ORIGIN, installMockHost } from "../host/testing";
import { MediaPreview, type PreviewFallbackLoader } from "./media-preview";

type FakeFile = { status?: number; body?: string };

/** Serves `files` at their asset addresses (anything else is a 404) and records what was read. */
function serveFiles(files: Record<string, FakeFile>) {
  const read: string[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init?: RequestInit) => {
      const path = decodeURIComponent(String(url).split("/asset/")[1] ?? "");
      read.push(`${init?.method ?? "GET"} ${path}`);
      const file = files[path];
      if (!file) return new Response("", { status: 404 });
      return new Response(init?.method === "HEAD" ? null : (file.body ?? ""), { status: file.status ?? 200 });
    }),
  );
  return read;
}

const group = () => screen.getByRole("group", { name: /^Preview of /, hidden: true });

beforeEach(() => {
  installMockHost();
  let n = 0;
  vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: vi.fn(() => `blob:rendition-${++n}`), revokeObjectURL: vi.fn() }));
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.unstubAllGlobals());

describe("text", { timeout: 20000 }, () => {
  it("shows a README (no extension) as text", async () => {
    serveFiles({ "/src/README": { body: "# Hello\nworld" } });
    render(<MediaPreview path="/src/README" />);
    expect(await screen.findByText(/# Hello/)).toHaveClass("media-preview__text");
    expect(group()).toHaveAttribute("data-state", "fallback");
    expect(group()).toHaveAttribute("data-kind", "text");
  });

  it("shows the first 512 KiB of a 2 MB log with the limit badge", async () => {
    serveFiles({ "/logs/big.log": { body: "x".repeat(2 * 1024 * 1024) } });
    render(<MediaPreview path="/logs/big.log" />);
    expect(await screen.findByText("first 512 KB")).toHaveAttribute("title", "File is larger than the preview limit.");
    expect(document.querySelector(".media-preview__text")!.textContent).toHaveLength(524_288);
  });

  it("refuses a file with a NUL byte as binary, with guidance that offers no retry", async () => {
    serveFiles({ "/data/blob.txt": { body: "abc\u0000def" } });
    render(<MediaPreview path="/data/blob.txt" />);
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("Not a text file")).toBeInTheDocument();
    expect(within(dialog).queryByRole("button", { name: "Retry" })).toBeNull();
    expect(group()).toHaveAttribute("data-state", "error");
  });
});

describe("kinds that load nothing", { timeout: 20000 }, () => {
  it.each([
    ["/src/.gitignore", "Preview not available for this file type."],
    ["/docs/report.docx", "Word, Excel, and other Office documents are not previewable yet."],
  ])("%s shows %s", (path, text) => {
    const read = serveFiles({ [path]: { body: "x" } });
    const loader = vi.fn<PreviewFallbackLoader>();
    render(<MediaPreview path={path} engineFallback={loader} />);
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(read).toEqual([]);
    expect(loader).not.toHaveBeenCalled();
  });
});

describe("sidecar fallback", { timeout: 20000 }, () => {
  it("sends song.flac to the loader and plays the rendition with its badge; without a loader it plays from disk", async () => {
    serveFiles({});
    const loader = vi.fn<PreviewFallbackLoader>(async () => ({ base64: btoa("RIFF"), mimeType: "audio/wav" }));
    const { unmount } = render(<MediaPreview path="/m/song.flac" engineFallback={loader} />);
    expect(await screen.findByText("generated preview")).toBeInTheDocument();
    expect(loader).toHaveBeenCalledWith("/m/song.flac", expect.any(AbortSignal));
    expect(document.querySelector("audio")!.getAttribute("src")).toBe("blob:rendition-1");
    unmount();
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:rendition-1");

    render(<MediaPreview path="/m/song.flac" />);
    expect(group()).toHaveAttribute("data-state", "native");
    expect(document.querySelector("audio")!.getAttribute("src")).toBe(`${MOCK_FILE_ORIGIN}/asset/${encodeURIComponent("/m/song.flac")}`);
  });

  it.each([
    ["no data at all", {} as { base64: string; mimeType: string }],
    ["data that is not base64", { base64: "%%% not base64", mimeType: "image/png" }],
  ])("fails, and shows no rendition, on an answer with %s", async (_, answer) => {
    serveFiles({});
    const loader = vi.fn<PreviewFallbackLoader>(async () => answer);
    render(<MediaPreview path="/m/song.flac" engineFallback={loader} />);
    await waitFor(() => expect(group()).toHaveAttribute("data-state", "error"));
    expect(screen.queryByText("generated preview")).toBeNull();
  });

  it("explains a loader's 'no such file' in a dialog that opens by itself, and Retry asks the loader again", async () => {
    serveFiles({});
    const loader = vi.fn<PreviewFallbackLoader>(async () => {
      throw "open /m/gone.flac: No such file or directory";
    });
    render(<MediaPreview path="/m/gone.flac" engineFallback={loader} />);
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("File is no longer there")).toBeInTheDocument();
    expect(within(dialog).getByText("File: gone.flac")).toBeInTheDocument();
    await userEvent.click(within(dialog).getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(loader).toHaveBeenCalledTimes(2));
    expect(screen.getAllByText("File is no longer there").length).toBeGreaterThan(0);
  });

  it("opens no dialog over a field the user is typing into: the error row keeps What to do", async () => {
    serveFiles({});
    const loader = vi.fn<PreviewFallbackLoader>(async () => {
      throw "open /m/gone.flac: No such file or directory";
    });
    render(
      <>
        <input aria-label="Save folder" />
        <MediaPreview path="/m/gone.flac" engineFallback={loader} />
      </>,
    );
    const field = screen.getByLabelText("Save folder");
    field.focus();
    await userEvent.type(field, "/tmp/out");
    await waitFor(() => expect(loader).toHaveBeenCalled());
    expect(await screen.findByRole("button", { name: "What to do" })).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(field);
    expect(field).toHaveValue("/tmp/out");
    await userEvent.click(screen.getByRole("button", { name: "What to do" }));
    expect(await screen.findByRole("dialog")).toBeInTheDocument();
  });

  it("offers the caller's FluidSynth remedy on Windows, then reads Play it now", async () => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    serveFiles({});
    const loader = vi.fn<PreviewFallbackLoader>(async () => {
      throw new Error("fluidsynth.exe is not installed");
    });
    const run = vi.fn(async () => "FluidSynth 2.4 installed.");
    render(
      <MediaPreview
        path="/m/tune.mid"
        engineFallback={loader}
        errorRemedies={{ "fluidsynth-missing": { label: "Download & install FluidSynth (~5 MB)", run } }}
      />,
    );
    const dialog = await screen.findByRole("dialog");
    await userEvent.click(within(dialog).getByRole("button", { name: "Download & install FluidSynth (~5 MB)" }));
    expect(await within(dialog).findByText("FluidSynth 2.4 installed.")).toBeInTheDocument();
    expect(within(dialog).getByRole("button", { name: "Installed" })).toBeDisabled();
    expect(within(dialog).getByRole("button", { name: "Play it now" })).toBeInTheDocument();
  });

  it("ignores a load aborted by a change of path", async () => {
    serveFiles({});
    const signals: AbortSignal[] = [];
    const loader: PreviewFallbackLoader = (_path, signal) =>
      new Promise((_resolve, reject) => {
        signals.push(signal);
        signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      });
    const { rerender } = render(<MediaPreview path="/m/a.flac" engineFallback={loader} />);
    rerender(<MediaPreview path="/m/b.flac" engineFallback={loader} />);
    await act(async () => {});
    expect(signals[0].aborted).toBe(true);
    expect(group()).toHaveAttribute("data-state", "loading-fallback");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("native failures without a fallback", { timeout: 20000 }, () => {
  it.each([
    ["a missing picture", "File is no longer there", {}],
    ["a picture the view cannot decode", "Preview is not available for this file format.", { "/p/odd.png": { body: "not a png" } }],
  ])("%s says %s", async (_, sentence, files) => {
    serveFiles(files);
    render(<MediaPreview path="/p/odd.png" />);
    fireEvent.error(document.querySelector("img")!);
    expect(await screen.findByText(sentence, { selector: ".media-preview__error-text" })).toBeInTheDocument();
  });
});

describe("compact", { timeout: 20000 }, () => {
  it("shows neither badges nor the volume control", async () => {
    serveFiles({});
    const loader = vi.fn<PreviewFallbackLoader>(async () => ({ base64: btoa("x"), mimeType: "audio/wav" }));
    render(<MediaPreview path="/m/song.wma" compact engineFallback={loader} />);
    await waitFor(() => expect(group()).toHaveAttribute("data-state", "fallback"));
    expect(screen.queryByText("generated preview")).toBeNull();
    expect(screen.queryByRole("slider", { name: "Preview volume" })).toBeNull();
    expect(document.querySelector(".shell-audio-player--compact")).not.toBeNull();
  });
});
