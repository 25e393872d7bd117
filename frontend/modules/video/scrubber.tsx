// The timeline of one video: the web view plays it through the media scheme where it decodes the codec;
// where it does not (an error, no picture, or no answer in time) the engine renders still frames at the
// cursor instead. A row of storyboard tiles, frame and second steps, markers and the caller's actions.
import { useCallback, useEffect, useRef, useState } from "react";
import { Badge } from "../../kit/badge";
import { Button } from "../../kit/button";
import { convertFileSrc, isDesktopRuntime } from "../../host/core";
import { useT } from "../../services/i18n-provider";
import { formatTimecode } from "./humanize";

export type ReadThumbnail = (request: { path: string; atSeconds: number; maxSize: number }) => Promise<{ mimeType?: string; base64?: string }>;

export interface ScrubberMarker {
  id: string;
  atSeconds: number;
  label: string;
  color?: string;
}
export interface ScrubberAction {
  id: string;
  label: string;
  title: string;
  variant: "primary" | "outline";
  onClick: (seconds: number) => void;
}

export interface VideoScrubberProps {
  inputPath: string;
  durationSeconds: number;
  initialSeconds?: number;
  markers?: ScrubberMarker[];
  actions?: ScrubberAction[];
  disabled?: boolean;
  onTimeChange?: (seconds: number) => void;
  readThumbnail: ReadThumbnail;
  /** The probed container and video codec: one the web view cannot decode goes to the engine's stills at once. */
  container?: string;
  codec?: string;
  /** How long the web view may take to read the file's picture size before the engine's stills take over. */
  nativeTimeoutMs?: number;
}

export const STORYBOARD_TILES = 12;
export const STILL_DEBOUNCE_MS = 90;
const FRAME = 1 / 30;
const DRIFT = 0.05;

const clamp = (v: number, lo: number, hi: number) => (Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : lo);
const dataUrl = (frame: { mimeType?: string; base64?: string }) => (frame.base64 && frame.mimeType ? `data:${frame.mimeType};base64,${frame.base64}` : null);

const CONTAINER_TYPES: Readonly<Record<string, string>> = { mp4: "video/mp4", mov: "video/quicktime", webm: "video/webm", mkv: "video/x-matroska", ogv: "video/ogg" };
const CODEC_STRINGS: Readonly<Record<string, string>> = { h264: "avc1.42E01E", hevc: "hvc1.1.6.L93.B0", av1: "av01.0.05M.08", vp9: "vp09.00.10.08", vp8: "vp8", theora: "theora" };

/**
 * Whether the web view says it can decode a probed video: its container and codec as a media type. A
 * codec with no such name (ProRes, FFV1 and the like) goes to the engine's stills; so does a type the
 * web view refuses, before it is handed a file it would only fail on (or stall over).
 */
export function webViewPlays(container: string | undefined, codec: string | undefined, probe: (type: string) => string): boolean {
  if (!container && !codec) return true;
  const type = CONTAINER_TYPES[container ?? ""];
  const name = CODEC_STRINGS[codec ?? ""];
  if (!type || !name) return false;
  return probe(`${type}; codecs="${name}"`) !== "";
}

const canPlay = (type: string) => (typeof document === "undefined" ? "" : document.createElement("video").canPlayType(type));

/** The address the web view plays a file from, or "" where no host serves files. */
function mediaUrlFor(path: string): string {
  if (!path || !isDesktopRuntime()) return "";
  try {
    return convertFileSrc(path, "media");
  } catch {
    return "";
  }
}

type Tile = { at: number; state: "loading" | "ready" | "failed"; src?: string };

type Source = "html5" | "sidecar";

/**
 * Where the picture comes from: the web view while it plays the file, else the engine's stills. The web
 * view gets a while to read the picture (a file it stalls on often gives no error at all); a video
 * element that goes away lets go of its file and decoder at once.
 */
function usePictureSource(url: string, nativeTimeoutMs: number) {
  const [source, setSource] = useState<Source>(url ? "html5" : "sidecar");
  const video = useRef<HTMLVideoElement | null>(null);

  useEffect(() => {
    if (source !== "html5") return;
    const timer = setTimeout(() => {
      // Still no picture size: the web view reads the file but does not decode its video.
      if ((video.current?.videoWidth ?? 0) === 0) setSource("sidecar");
    }, nativeTimeoutMs);
    return () => clearTimeout(timer);
  }, [source, nativeTimeoutMs]);

  useEffect(() => {
    const element = video.current;
    return () => {
      if (!element) return;
      element.pause();
      element.removeAttribute("src");
      element.load();
    };
  }, [source]);

  return { source, setSource, video };
}

/** Sidecar stills: one request in flight; newer positions wait, and only the newest is asked next. */
function useSidecarStill(source: Source, cursor: number, inputPath: string, readThumbnail: ReadThumbnail): string | null {
  const [still, setStill] = useState<string | null>(null);
  const inFlight = useRef(false);
  const wanted = useRef<number | null>(null);
  const hasStill = useRef(false);
  const fetchStill = useCallback(
    function fetch(at: number) {
      if (inFlight.current) {
        wanted.current = at;
        return;
      }
      inFlight.current = true;
      readThumbnail({ path: inputPath, atSeconds: at, maxSize: 480 })
        .then((frame) => {
          const src = dataUrl(frame);
          if (src) {
            hasStill.current = true;
            setStill(src);
          }
        })
        .catch(() => undefined)
        .finally(() => {
          inFlight.current = false;
          const next = wanted.current;
          wanted.current = null;
          if (next !== null) fetch(next);
        });
    },
    [inputPath, readThumbnail],
  );
  useEffect(() => {
    if (source !== "sidecar" || !inputPath) return;
    const timer = setTimeout(() => fetchStill(cursor), hasStill.current ? STILL_DEBOUNCE_MS : 0);
    return () => clearTimeout(timer);
  }, [cursor, source, inputPath, fetchStill]);
  return still;
}

/** Storyboard: tiles read one after another; a new path or duration stops the old reads. */
function useStoryboard(inputPath: string, duration: number, readThumbnail: ReadThumbnail): Tile[] {
  const [tiles, setTiles] = useState<Tile[]>([]);
  useEffect(() => {
    if (duration <= 0 || !inputPath) {
      setTiles([]);
      return;
    }
    const times = Array.from({ length: STORYBOARD_TILES }, (_, i) => ((i + 0.5) * duration) / STORYBOARD_TILES);
    setTiles(times.map((at) => ({ at, state: "loading" })));
    let live = true;
    void (async () => {
      for (let i = 0; i < times.length && live; i += 1) {
        let tile: Tile;
        try {
          const src = dataUrl(await readThumbnail({ path: inputPath, atSeconds: times[i], maxSize: 160 }));
          tile = src ? { at: times[i], state: "ready", src } : { at: times[i], state: "failed" };
        } catch {
          tile = { at: times[i], state: "failed" };
        }
        if (live) setTiles((list) => list.map((t, j) => (j === i ? tile : t)));
      }
    })();
    return () => {
      live = false;
    };
  }, [inputPath, duration, readThumbnail]);
  return tiles;
}

export function VideoScrubber({ inputPath, durationSeconds, initialSeconds, markers = [], actions = [], disabled = false, onTimeChange, readThumbnail, container, codec, nativeTimeoutMs = 10_000 }: VideoScrubberProps) {
  const t = useT();
  const duration = Math.max(0, Number.isFinite(durationSeconds) ? durationSeconds : 0);
  const first = clamp(initialSeconds ?? duration / 4, 0, Math.max(0, duration - 0.001));
  const [cursor, setCursor] = useState(first);
  const url = webViewPlays(container, codec, canPlay) ? mediaUrlFor(inputPath) : "";
  const { source, setSource, video } = usePictureSource(url, nativeTimeoutMs);
  const still = useSidecarStill(source, cursor, inputPath, readThumbnail);
  const tiles = useStoryboard(inputPath, duration, readThumbnail);
  const off = disabled || duration === 0;

  const setTime = (seconds: number) => {
    const at = clamp(seconds, 0, duration);
    setCursor(at);
    onTimeChange?.(at);
    if (source === "html5" && video.current) {
      try {
        video.current.currentTime = at;
      } catch {
        // a seek the element refuses leaves it where it is
      }
    }
  };

  return (
    <div className="video-scrubber" data-source={source}>
      <div className="video-scrubber__viewport">
        {source === "html5" ? (
          <video
            ref={video}
            src={url}
            controls
            preload="metadata"
            aria-label={t("video.scrub.video")}
            onLoadedMetadata={(e) => {
              e.currentTarget.currentTime = first;
            }}
            onError={() => setSource("sidecar")}
            onTimeUpdate={(e) => {
              const time = e.currentTarget.currentTime;
              if (Math.abs(time - cursor) >= DRIFT) {
                setCursor(time);
                onTimeChange?.(time);
              }
            }}
          />
        ) : (
          <>
            {still ? <img src={still} alt={t("video.scrub.frameAt", { time: formatTimecode(cursor) })} /> : <span className="video-scrubber__waiting">{t("video.scrub.decoding")}</span>}
            <Badge variant="secondary" className="video-scrubber__badge" title={t("video.scrub.ffmpegTitle")}>
              {t("video.scrub.ffmpeg")}
            </Badge>
          </>
        )}
      </div>
      {markers.length > 0 ? <ScrubberMarkers markers={markers} duration={duration} /> : null}
      <ScrubberSteps cursor={cursor} duration={duration} off={off} setTime={setTime} />
      <div className="video-scrubber__controls">
        <span className="video-scrubber__time" data-testid="scrubber-time">
          {formatTimecode(cursor)} / {formatTimecode(duration)}
        </span>
        {actions.map((a) => (
          <Button key={a.id} size="sm" variant={a.variant === "primary" ? "default" : "outline"} title={a.title} disabled={off} onClick={() => a.onClick(cursor)}>
            {a.label}
          </Button>
        ))}
      </div>
      {tiles.length > 0 ? <StoryboardTiles tiles={tiles} off={off} setTime={setTime} /> : null}
    </div>
  );
}

function ScrubberMarkers({ markers, duration }: { markers: ScrubberMarker[]; duration: number }) {
  return (
    <div className="video-scrubber__markers">
      {markers.map((m) => (
        <span
          key={m.id}
          className="video-scrubber__marker"
          style={{ left: `${duration > 0 ? clamp((m.atSeconds / duration) * 100, 0, 100) : 0}%`, borderColor: m.color }}
          title={`${m.label} @ ${formatTimecode(m.atSeconds)}`}
        >
          {m.label}
        </span>
      ))}
    </div>
  );
}

/** A second and a frame back and forward, and the position slider between them. */
function ScrubberSteps({ cursor, duration, off, setTime }: { cursor: number; duration: number; off: boolean; setTime: (seconds: number) => void }) {
  const t = useT();
  return (
    <div className="video-scrubber__controls">
      <Button size="xs" variant="outline" title={t("video.scrub.back1s")} disabled={off} onClick={() => setTime(cursor - 1)}>
        ◀ 1s
      </Button>
      <Button size="xs" variant="outline" title={t("video.scrub.backFrame")} disabled={off} onClick={() => setTime(cursor - FRAME)}>
        ◀ {t("video.scrub.frame")}
      </Button>
      <input type="range" aria-label={t("video.scrub.position")} min={0} max={Math.max(0.001, duration)} step={0.01} value={cursor} disabled={off} onChange={(e) => setTime(Number(e.target.value))} />
      <Button size="xs" variant="outline" title={t("video.scrub.forwardFrame")} disabled={off} onClick={() => setTime(cursor + FRAME)}>
        {t("video.scrub.frame")} ▶
      </Button>
      <Button size="xs" variant="outline" title={t("video.scrub.forward1s")} disabled={off} onClick={() => setTime(cursor + 1)}>
        1s ▶
      </Button>
    </div>
  );
}

function StoryboardTiles({ tiles, off, setTime }: { tiles: Tile[]; off: boolean; setTime: (seconds: number) => void }) {
  return (
    <div className="video-scrubber__tiles">
      {tiles.map((t) => (
        <button
          key={t.at}
          type="button"
          className="video-scrubber__tile"
          title={`Jump to ${formatTimecode(t.at)}`}
          aria-label={`Frame at ${formatTimecode(t.at)}`}
          disabled={off || t.state !== "ready"}
          onClick={() => setTime(t.at)}
        >
          {t.src ? <img src={t.src} alt="" /> : <span className="video-scrubber__tile-frame">{t.state === "failed" ? "✕" : "…"}</span>}
          <span>{formatTimecode(t.at)}</span>
        </button>
      ))}
    </div>
  );
}
