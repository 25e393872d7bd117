// The video tools: thumbnails, an animated clip between two moments and the extraction of one stream.
// Each takes one video and an output folder, sends one command to the engine and lists what it wrote.
// The thumbnails and clip tools probe the video once the typed path has rested, and put the scrubber on it.
import { runHistory, type RunCounts } from "../../flows/run-history";
import { useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../../kit/button";
import { PageHeader, PathLink, SettingsSectionCard } from "../../kit/page-components";
import { PresetControls } from "../../presets/preset-controls";
import type { PresetSettings } from "../../presets/presets";
import { logAppError, toUserErrorMessage } from "../../services/errors";
import type { TranslationKey } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { openPathDialog, useRememberedDirectory } from "../../services/native";
import type { CommandAnswer } from "../../sidecar/commands";
import type { VideoScreenClient } from "./client";
import type { VIDEO_COMMANDS } from "./commands.generated";
import { FieldRow, NativeSelect, TextField } from "./fields";
import { VIDEO_EXTENSIONS } from "./formats";
import { VideoScrubber, type ReadThumbnail } from "./scrubber";

/** What the tools send to the engine. */
export interface VideoToolsClient {
  send: VideoScreenClient["send"];
}

export const VIDEO_TOOLS = [
  { id: "thumbnails", label: "video.tools.thumbnails" },
  { id: "clip", label: "video.tools.clip" },
  { id: "streams", label: "video.tools.streams" },
] as const satisfies readonly { id: string; label: TranslationKey }[];
type ToolId = (typeof VIDEO_TOOLS)[number]["id"];

/** How long a typed path rests before it is probed (a probe per keystroke would start an FFmpeg run each). */
export const PROBE_DEBOUNCE_MS = 300;

export interface ProbeResult {
  info: { path: string; durationSeconds?: number; container?: string; videoStreams?: { codec?: string }[] } | null;
  probing: boolean;
  error: string | null;
}

export function useVideoToolProbe(client: VideoToolsClient, inputPath: string, debounceMs = PROBE_DEBOUNCE_MS): ProbeResult {
  const t = useT();
  const [state, setState] = useState<ProbeResult>({ info: null, probing: false, error: null });
  useEffect(() => {
    if (!inputPath) {
      setState({ info: null, probing: false, error: null });
      return;
    }
    let live = true;
    setState((s) => ({ ...s, probing: true, error: null }));
    const timer = setTimeout(() => {
      client
        .send("scan_videos", { paths: [inputPath], recursive: false, maxFiles: 1, probeMetadata: true })
        .then((answer) => {
          if (!live) return;
          const first = ((answer as { files?: ProbeResult["info"][] })?.files ?? [])[0] ?? null;
          setState({ info: first, probing: false, error: first ? null : t("video.tools.probeFailed") });
        })
        .catch((error: unknown) => {
          if (live) setState((s) => ({ ...s, probing: false, error: toUserErrorMessage(error, "video-tools") }));
        });
    }, debounceMs);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [client, inputPath, debounceMs, t]);
  return state;
}

const intOr = (text: string, fallback: number) => Number.parseInt(text, 10) || fallback;
const numberOr = (text: string, fallback: number) => {
  const n = Number.parseFloat(text);
  return Number.isFinite(n) ? n : fallback;
};
const clampTo = (v: number, duration: number) => Math.min(Math.max(0, v), Math.max(0, duration));

function ToolPathRow({ kind, value, onChange, onBrowse }: { kind: "input" | "output"; value: string; onChange: (v: string) => void; onBrowse: () => void }) {
  const t = useT();
  const id = kind === "input" ? "video-tool-input-video" : "video-tool-output-folder";
  const label = t(kind === "input" ? "video.tools.inputVideo" : "video.tools.outputFolder");
  return (
    <FieldRow label={label} htmlFor={id}>
      <TextField id={id} aria-label={label} className="ph-no-capture" value={value} onChange={(e) => onChange(e.target.value)} />
      <Button size="sm" variant="outline" onClick={onBrowse}>
        {t("video.tools.browse")}
      </Button>
    </FieldRow>
  );
}

/** The input video, one for the three tools: switching tools keeps it. */
type SharedInput = { inputPath: string; setInputPath: (path: string) => void };

function useToolPaths(tool: ToolId, { inputPath, setInputPath }: SharedInput) {
  const t = useT();
  const [outputDir, setOutputDir] = useRememberedDirectory(`video.tools.${tool}.output-folder`);
  const browseInput = () =>
    void openPathDialog({ title: t("video.tools.inputVideo"), memoryKey: `video.tools.${tool}.input-file`, filters: [{ name: t("video.tools.videos"), extensions: [...VIDEO_EXTENSIONS] }] })
      .then((p) => typeof p === "string" && setInputPath(p))
      .catch(() => undefined);
  const browseOutput = () =>
    void openPathDialog({ title: t("video.tools.outputFolder"), directory: true, memoryKey: `video.tools.${tool}.output-folder` })
      .then((p) => typeof p === "string" && setOutputDir(p))
      .catch(() => undefined);
  return { inputPath, setInputPath, outputDir, setOutputDir, browseInput, browseOutput };
}

type ToolAnswer<N extends "extract_thumbnails" | "make_clip_export" | "extract_streams"> = CommandAnswer<typeof VIDEO_COMMANDS, N>;

/** Busy, error and the last answer of one tool's command; each run is kept in the run history with the files `counts` finds in its answer. */
function useToolRun<T>(counts: (answer: T) => RunCounts) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<T | null>(null);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);
  const run = (send: () => Promise<T>, output: string) => {
    setBusy(true);
    setError(null);
    setResult(null);
    const record = runHistory.start({ moduleId: "video", route: "/video/tools", output });
    send()
      .then((answer) => {
        runHistory.end(record, { counts: counts(answer) });
        if (mounted.current) setResult(answer);
      })
      .catch((e: unknown) => {
        logAppError("video-tools", e);
        const message = toUserErrorMessage(e, "video-tools");
        runHistory.end(record, { counts: { done: 0, failed: 0, skipped: 0 }, error: message });
        if (mounted.current) setError(message);
      })
      .finally(() => mounted.current && setBusy(false));
  };
  return { busy, error, result, setResult, run };
}

function ProbeLine({ probe }: { probe: ProbeResult }) {
  const t = useT();
  if (probe.probing) return <p className="video-note">{t("video.tools.probing")}</p>;
  return probe.error ? <p className="video-error">{probe.error}</p> : null;
}

function ToolFooter({ label, busyLabel, busy, ready, onRun, error }: { label: string; busyLabel: string; busy: boolean; ready: boolean; onRun: () => void; error: string | null }) {
  return (
    <>
      <div className="py-2">
        <Button disabled={busy || !ready} onClick={onRun}>
          {busy ? busyLabel : label}
        </Button>
      </div>
      {error ? (
        <p className="video-error" role="alert">
          {error}
        </p>
      ) : null}
    </>
  );
}

type ThumbMode = "single" | "sprite-sheet" | "storyboard" | "best-frame" | "per-chapter";

/** A clip's name: its source's, without folder and extension ("clip" when there is none). */
export function clipBaseName(inputPath: string): string {
  const file = inputPath.trim().split(/[\\/]/).pop() ?? "";
  const dot = file.lastIndexOf(".");
  const stem = dot > 0 ? file.slice(0, dot) : file;
  return stem.trim() || "clip";
}

export function thumbnailOptions(mode: ThumbMode, count: number, singleAtSeconds: number): Record<string, unknown> {
  if (mode === "single") return { mode, at: { kind: "seconds", value: singleAtSeconds } };
  if (mode === "sprite-sheet") return { mode, columns: 3, rows: Math.max(1, Math.ceil(count / 3)), sampleStrategy: "evenly" };
  if (mode === "storyboard") return { mode, count };
  if (mode === "best-frame") return { mode, count };
  return { mode, withinChapterFraction: 0.5 };
}

function ThumbnailsTool({ client, readThumbnail, input }: { client: VideoToolsClient; readThumbnail: ReadThumbnail; input: SharedInput }) {
  const t = useT();
  const paths = useToolPaths("thumbnails", input);
  const [mode, setMode] = useState<ThumbMode>("single");
  const [width, setWidth] = useState(320);
  const [count, setCount] = useState(9);
  const [singleAtSeconds, setAt] = useState(0);
  const probe = useVideoToolProbe(client, paths.inputPath);
  const tool = useToolRun<ToolAnswer<"extract_thumbnails">>((a) => ({ done: a.outputs.length, failed: 0, skipped: 0 }));
  const settings = { mode, width, count, singleAtSeconds };
  const duration = probe.info?.durationSeconds ?? 0;
  const send = () =>
    tool.run(() =>
      client.send("extract_thumbnails", {
        plan: { inputPath: paths.inputPath, outputDir: paths.outputDir, outputBaseName: "thumb", options: { ...thumbnailOptions(mode, count, singleAtSeconds), width, format: "jpeg", qualityValue: 85 }, conflict: "rename" },
      }),
      paths.outputDir,
    );
  const outputs = tool.result?.outputs ?? [];
  return (
    <SettingsSectionCard title={t("video.tools.thumbnails")}>
      <PresetControls
        operation="video.thumbnails"
        settings={settings as unknown as PresetSettings}
        disabled={tool.busy}
        onApply={(s) => {
          setMode(s.mode as ThumbMode);
          setWidth(Number(s.width));
          setCount(Number(s.count));
          setAt(Number(s.singleAtSeconds));
          tool.setResult(null);
        }}
      />
      <ToolPathRow kind="input" value={paths.inputPath} onChange={paths.setInputPath} onBrowse={paths.browseInput} />
      <ProbeLine probe={probe} />
      {mode === "single" && probe.info ? (
        <>
          <VideoScrubber
            key={probe.info.path}
            inputPath={probe.info.path}
            container={probe.info.container}
            codec={probe.info.videoStreams?.[0]?.codec}
            durationSeconds={duration}
            initialSeconds={singleAtSeconds}
            disabled={tool.busy}
            readThumbnail={readThumbnail}
            markers={[{ id: "at", atSeconds: singleAtSeconds, label: "at" }]}
            actions={[{ id: "set-at", label: t("video.tools.setFrame"), title: t("video.tools.setFrameTitle"), variant: "primary", onClick: (s) => setAt(clampTo(s, duration)) }]}
          />
          <p className="video-note">
            {t("video.tools.singleFrom")} <strong>{`${singleAtSeconds.toFixed(2)}s`}</strong>.
          </p>
        </>
      ) : null}
      <ToolPathRow kind="output" value={paths.outputDir} onChange={paths.setOutputDir} onBrowse={paths.browseOutput} />
      <FieldRow label={t("video.tools.mode")} htmlFor="video-thumb-mode">
        <NativeSelect
          id="video-thumb-mode"
          label={t("video.tools.thumbMode")}
          value={mode}
          options={[
            { value: "single", label: t("video.tools.mode.single") },
            { value: "sprite-sheet", label: t("video.tools.mode.sprite") },
            { value: "storyboard", label: t("video.tools.mode.storyboard") },
            { value: "best-frame", label: t("video.tools.mode.best") },
            { value: "per-chapter", label: t("video.tools.mode.chapter") },
          ]}
          onChange={setMode}
        />
      </FieldRow>
      <FieldRow label={t("video.tools.width")} htmlFor="video-thumb-width">
        <TextField id="video-thumb-width" type="number" aria-label={t("video.tools.thumbWidth")} value={width} onChange={(e) => setWidth(intOr(e.target.value, 320))} />
      </FieldRow>
      <FieldRow label={t("video.tools.count")} htmlFor="video-thumb-count">
        <TextField id="video-thumb-count" type="number" aria-label={t("video.tools.thumbCount")} value={count} onChange={(e) => setCount(intOr(e.target.value, 9))} />
      </FieldRow>
      <ToolFooter label={t("video.tools.extractThumbs")} busyLabel={t("video.tools.extracting")} busy={tool.busy} ready={!!paths.inputPath && !!paths.outputDir} onRun={send} error={tool.error} />
      {tool.result ? (
        <div className="video-tools__result">
          <p className="video-note">{t("video.tools.wroteFiles", { count: outputs.length })}</p>
          <ul className="ph-no-capture">
            {outputs.map((o) => (
              <li key={o.path}>
                <PathLink path={o.path} />
              </li>
            ))}
          </ul>
          {tool.result.warnings?.length ? (
            <ul role="status" aria-label={t("video.tools.thumbWarnings")}>
              {tool.result.warnings.map((w) => (
                <li key={w} className="select-text">
                  {w}
                </li>
              ))}
            </ul>
          ) : null}
        </div>
      ) : null}
    </SettingsSectionCard>
  );
}

/** "Set IN": the cursor starts the clip; an end at or before it moves one second past it. */
export function setClipIn(cursor: number, range: { start: number; end: number }, duration: number) {
  const start = clampTo(cursor, duration);
  return { start, end: start >= range.end ? Math.min(duration, start + 1) : range.end };
}
/** "Set OUT": the cursor ends the clip; a start at or after it moves one second before it. */
export function setClipOut(cursor: number, range: { start: number; end: number }, duration: number) {
  const end = clampTo(cursor, duration);
  return { start: end <= range.start ? Math.max(0, end - 1) : range.start, end };
}

function ClipTool({ client, readThumbnail, input }: { client: VideoToolsClient; readThumbnail: ReadThumbnail; input: SharedInput }) {
  const t = useT();
  const paths = useToolPaths("clip", input);
  const [range, setRange] = useState({ start: 0, end: 3 });
  const [width, setWidth] = useState(320);
  const [fps, setFps] = useState(15);
  const [format, setFormat] = useState<"gif" | "webp" | "avif">("gif");
  const probe = useVideoToolProbe(client, paths.inputPath);
  const tool = useToolRun<ToolAnswer<"make_clip_export">>((a) => ({ done: a.output ? 1 : 0, failed: 0, skipped: 0 }));
  const duration = probe.info?.durationSeconds ?? 0;
  const send = () =>
    tool.run(() =>
      client.send("make_clip_export", {
        plan: {
          inputPath: paths.inputPath,
          outputDir: paths.outputDir,
          outputBaseName: clipBaseName(paths.inputPath),
          options: { format, startSeconds: range.start, endSeconds: range.end, width, fps, loopCount: 0, qualityValue: 75, paletteSize: 256, dither: "bayer" },
          conflict: "rename",
        },
      }),
      paths.outputDir,
    );
  return (
    <SettingsSectionCard title={t("video.tools.clip")}>
      <PresetControls
        operation="video.clip"
        settings={{ start: range.start, end: range.end, width, fps, format } as unknown as PresetSettings}
        disabled={tool.busy}
        onApply={(s) => {
          setRange({ start: Number(s.start), end: Number(s.end) });
          setWidth(Number(s.width));
          setFps(Number(s.fps));
          setFormat(s.format as "gif");
          tool.setResult(null);
        }}
      />
      <ToolPathRow kind="input" value={paths.inputPath} onChange={paths.setInputPath} onBrowse={paths.browseInput} />
      <ProbeLine probe={probe} />
      {probe.info ? (
        <>
          <VideoScrubber
            key={probe.info.path}
            inputPath={probe.info.path}
            container={probe.info.container}
            codec={probe.info.videoStreams?.[0]?.codec}
            durationSeconds={duration}
            initialSeconds={range.start}
            disabled={tool.busy}
            readThumbnail={readThumbnail}
            markers={[
              { id: "start", atSeconds: range.start, label: "in", color: "var(--success)" },
              { id: "end", atSeconds: range.end, label: "out", color: "var(--destructive)" },
            ]}
            actions={[
              { id: "in", label: t("video.tools.setIn"), title: t("video.tools.setInTitle"), variant: "primary", onClick: (s) => setRange((r) => setClipIn(s, r, duration)) },
              { id: "out", label: t("video.tools.setOut"), title: t("video.tools.setOutTitle"), variant: "primary", onClick: (s) => setRange((r) => setClipOut(s, r, duration)) },
            ]}
          />
          <p className="video-note">
            {t("video.tools.clipRange")} <strong>{`${range.start.toFixed(2)}s → ${range.end.toFixed(2)}s`}</strong>
            {` (${Math.max(0, range.end - range.start).toFixed(2)}s)`}
          </p>
        </>
      ) : null}
      <ToolPathRow kind="output" value={paths.outputDir} onChange={paths.setOutputDir} onBrowse={paths.browseOutput} />
      <FieldRow label={t("video.tools.format")} htmlFor="video-clip-format">
        <NativeSelect
          id="video-clip-format"
          label={t("video.tools.clipFormat")}
          value={format}
          options={[
            { value: "gif", label: t("video.tools.animated", { format: "GIF" }) },
            { value: "webp", label: t("video.tools.animated", { format: "WebP" }) },
            { value: "avif", label: t("video.tools.animated", { format: "AVIF" }) },
          ]}
          onChange={setFormat}
        />
      </FieldRow>
      <FieldRow label={t("video.tools.start")} htmlFor="video-clip-start">
        <TextField id="video-clip-start" type="number" step={0.1} aria-label={t("video.tools.startSeconds")} value={range.start} onChange={(e) => setRange((r) => ({ ...r, start: numberOr(e.target.value, 0) }))} />
      </FieldRow>
      <FieldRow label={t("video.tools.end")} htmlFor="video-clip-end">
        <TextField id="video-clip-end" type="number" step={0.1} aria-label={t("video.tools.endSeconds")} value={range.end} onChange={(e) => setRange((r) => ({ ...r, end: numberOr(e.target.value, 0) }))} />
      </FieldRow>
      <FieldRow label={t("video.tools.width")} htmlFor="video-clip-width">
        <TextField id="video-clip-width" type="number" aria-label={t("video.tools.clipWidth")} value={width} onChange={(e) => setWidth(intOr(e.target.value, 320))} />
      </FieldRow>
      <FieldRow label="FPS" htmlFor="video-clip-fps">
        <TextField id="video-clip-fps" type="number" aria-label={t("video.tools.clipFps")} value={fps} onChange={(e) => setFps(intOr(e.target.value, 15))} />
      </FieldRow>
      <ToolFooter label={t("video.tools.exportClip")} busyLabel={t("video.tools.exporting")} busy={tool.busy} ready={!!paths.inputPath && !!paths.outputDir} onRun={send} error={tool.error} />
      {tool.result?.output?.path ? (
        <p className="video-tools__result ph-no-capture">
          {t("video.tools.wrote")} <PathLink path={tool.result.output.path} />
        </p>
      ) : null}
    </SettingsSectionCard>
  );
}

function StreamsTool({ client, input }: { client: VideoToolsClient; input: SharedInput }) {
  const t = useT();
  const paths = useToolPaths("streams", input);
  const [streamIndex, setStreamIndex] = useState(1);
  const tool = useToolRun<ToolAnswer<"extract_streams">>((a) => {
    const failed = a.outputs.filter((o) => o.status === "failed").length;
    return { done: a.outputs.length - failed, failed, skipped: 0 };
  });
  const send = () => tool.run(() => client.send("extract_streams", { inputPath: paths.inputPath, outputDir: paths.outputDir, streams: [{ index: streamIndex }], conflict: "rename" }), paths.outputDir);
  return (
    <SettingsSectionCard title={t("video.tools.streams")}>
      <PresetControls
        operation="video.streams"
        settings={{ streamIndex } as unknown as PresetSettings}
        disabled={tool.busy}
        onApply={(s) => {
          setStreamIndex(Number(s.streamIndex));
          tool.setResult(null);
        }}
      />
      <ToolPathRow kind="input" value={paths.inputPath} onChange={paths.setInputPath} onBrowse={paths.browseInput} />
      <FieldRow label={t("video.tools.streamIndex")} htmlFor="video-stream-index">
        <TextField id="video-stream-index" type="number" aria-label={t("video.tools.streamIndex")} value={streamIndex} onChange={(e) => setStreamIndex(intOr(e.target.value, 0))} />
      </FieldRow>
      <ToolPathRow kind="output" value={paths.outputDir} onChange={paths.setOutputDir} onBrowse={paths.browseOutput} />
      <ToolFooter label={t("video.tools.extractStream")} busyLabel={t("video.tools.extracting")} busy={tool.busy} ready={!!paths.inputPath && !!paths.outputDir} onRun={send} error={tool.error} />
      {tool.result ? (
        <pre className="video-tools__result ph-no-capture">{tool.result.outputs.map((o) => `[${o.status}] ${o.status === "completed" ? o.path : ` (${o.detail})`}`).join("\n")}</pre>
      ) : null}
    </SettingsSectionCard>
  );
}

export function VideoToolsScreen({ client }: { client: VideoToolsClient }) {
  const t = useT();
  const [tool, setTool] = useState<ToolId>("thumbnails");
  const [inputPath, setInputPath] = useState("");
  const input = { inputPath, setInputPath };
  const readThumbnail = useMemo<ReadThumbnail>(() => (request) => client.send("read_thumbnail", request), [client]);
  return (
    <div className="grid gap-4 p-6">
      <PageHeader title={t("nav.tools")} subtitle={t("video.tools.subtitle")} />
      <div className="video-tools__switch" role="group" aria-label={t("video.tools.group")}>
        {VIDEO_TOOLS.map((entry) => (
          <Button key={entry.id} size="sm" variant={tool === entry.id ? "default" : "outline"} aria-pressed={tool === entry.id} onClick={() => setTool(entry.id)}>
            {t(entry.label)}
          </Button>
        ))}
      </div>
      {tool === "thumbnails" ? <ThumbnailsTool client={client} readThumbnail={readThumbnail} input={input} /> : null}
      {tool === "clip" ? <ClipTool client={client} readThumbnail={readThumbnail} input={input} /> : null}
      {tool === "streams" ? <StreamsTool client={client} input={input} /> : null}
    </div>
  );
}
