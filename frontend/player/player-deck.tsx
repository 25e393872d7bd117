// The deck: what is playing or shown now (audio with its cover and visualiser, a video, or an image),
// its facts, and the transport.
import { MusicIcon } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { convertFileSrc } from "../host/core";
import { readFileBytes, stat } from "../host/plugins";
import { useT } from "../services/i18n-provider";
import { AudioVisualizer } from "./audio-visualizer";
import { coverArtFor, type MediaLibraryItem } from "./library";
import { extensionOf } from "./media-kinds";
import { MediaTransport, type MediaTransportProps } from "./media-transport";
import { resolvePlaybackSource, startPlayback, type PlaybackIo, type PlaybackSource } from "./playback-source";
import { kindText } from "./player-texts";
import { playOnceOpen, watchPlayback } from "./stall-recovery";

const playbackIo: PlaybackIo = {
  fileSize: async (path) => (await stat(path)).size ?? 0,
  readFile: readFileBytes,
  mediaUrl: (path) => convertFileSrc(path, "media"),
  objectUrl: (blob) => URL.createObjectURL(blob),
  revokeObjectUrl: (url) => URL.revokeObjectURL(url),
};

type TransportActions = Pick<MediaTransportProps, "onPrev" | "onNext" | "onEnded" | "shuffle" | "onShuffleChange" | "repeat" | "onRepeatChange" | "loopRange">;

export interface PlayerDeckProps {
  item: MediaLibraryItem | null;
  /** The item the user asked to play: it starts once loaded; any other current item waits for Play. */
  startId: string | null;
  library: readonly MediaLibraryItem[];
  mediaElement: HTMLMediaElement | null;
  onMediaElement: (element: HTMLMediaElement | null) => void;
  transport: TransportActions;
}

function usePlaybackSource(item: MediaLibraryItem | null): PlaybackSource | null {
  const [source, setSource] = useState<{ id: string; source: PlaybackSource } | null>(null);
  useEffect(() => {
    if (!item) return;
    let live = true;
    let made: PlaybackSource | null = null;
    void resolvePlaybackSource(item, playbackIo).then((s) => {
      made = s;
      if (live) setSource({ id: item.id, source: s });
      else s.release?.();
    });
    return () => {
      live = false;
      made?.release?.();
    };
  }, [item]);
  return item && source?.id === item.id ? source.source : null;
}

/**
 * Points an element at its source and starts it when `start` says the user asked for it, or stops and
 * empties it when it has none. A streamed source opens with the element set to loop and starts once
 * its metadata has loaded: the web view does not copy a looping source into a temporary file of its
 * own, and such a copy of a file of gigabytes took the machine's disk and processor, and a seek past
 * its end waited for it to fill the gap before playing on. The element stops looping once open, so
 * the end of the item still ends it.
 */
function useMediaSource(element: HTMLMediaElement | null, src: string | null, start: { readonly current: boolean }, streamed = false) {
  useEffect(() => {
    if (!element) return;
    if (src === null) {
      if (element.hasAttribute("src")) {
        element.pause();
        element.removeAttribute("src");
        element.load();
      }
      return;
    }
    if (!streamed) {
      element.src = src;
      if (start.current) startPlayback(element);
      return;
    }
    const forget = start.current ? playOnceOpen(element, true) : openStreamed(element);
    element.src = src;
    return () => {
      forget();
      element.loop = false;
    };
  }, [element, src, streamed, start]);
}

/** A streamed source opened looping, as above, that stops looping once open and waits for Play. */
function openStreamed(element: HTMLMediaElement): () => void {
  const opened = () => void (element.loop = false);
  element.loop = true;
  element.addEventListener("loadedmetadata", opened, { once: true });
  return () => element.removeEventListener("loadedmetadata", opened);
}

/** Watches the playing element for a stall it cannot leave by itself; true once recovery has failed. */
function useStallWatch(element: HTMLMediaElement | null, src: string | null, streamed: boolean): boolean {
  const [stalled, setStalled] = useState<{ src: string; stalled: boolean } | null>(null);
  useEffect(() => {
    if (!element || src === null) return;
    return watchPlayback(element, { streamed, onStalled: (value) => setStalled({ src, stalled: value }) });
  }, [element, src, streamed]);
  return src !== null && stalled?.src === src && stalled.stalled;
}

export function PlayerDeck({ item, startId, library, mediaElement, onMediaElement, transport }: PlayerDeckProps) {
  const t = useT();
  const source = usePlaybackSource(item);
  const cover = item?.kind === "audio" ? coverArtFor(item, library) : null;
  const ext = item ? extensionOf(item.path) : "";
  // One audio and one video element for the page's life: once the user has started one, the web view
  // lets it go on to the next item by itself, and the audio keeps its one tap for the visualiser.
  const [audio, setAudio] = useState<HTMLAudioElement | null>(null);
  const [video, setVideo] = useState<HTMLVideoElement | null>(null);
  const audioSrc = item?.kind === "audio" && source ? source.src : null;
  const videoSrc = item?.kind === "video" && source ? source.src : null;
  const active = item?.kind === "audio" ? audio : item?.kind === "video" ? video : null;
  const streamed = item?.kind === "video" && source?.mode === "stream";

  useEffect(() => onMediaElement(active), [active, onMediaElement]);
  // Read when a source is set, not a reason to set it again: a play asked of the item already loaded
  // restarts it through the transport.
  const start = useRef(false);
  start.current = item !== null && item.id === startId;
  useMediaSource(audio, audioSrc, start);
  useMediaSource(video, videoSrc, start, streamed);
  const stalled = useStallWatch(active, audioSrc ?? videoSrc, streamed);

  let stage;
  if (!item) {
    stage = (
      <div className="player-deck__idle">
        <p className="player-deck__idle-title">{t("player.deck.idle")}</p>
        <p className="player-deck__idle-hint">{t("player.deck.idleHint")}</p>
      </div>
    );
  } else if (!source) {
    stage = <p className="player-deck__preparing">{t("player.deck.preparing")}</p>;
  } else if (item.kind === "image") {
    stage = <img className="player-deck__image" src={source.src} alt={item.name} />;
  } else if (item.kind === "audio") {
    stage = (
      <div className="player-deck__audio">
        <div className="player-deck__cover">
          {cover ? <img src={cover.src} alt={t("player.deck.albumArt", { name: item.name })} /> : <MusicIcon size={56} aria-hidden />}
        </div>
        <AudioVisualizer media={audio} />
      </div>
    );
  }
  const stageBox = (
    <div className="player-deck__stage">
      {stage}
      <video
        ref={setVideo}
        className="player-deck__video"
        hidden={item?.kind !== "video" || !source}
        data-playback-mode={item?.kind === "video" && source ? source.mode : undefined}
        preload="metadata"
        playsInline
      />
      <audio ref={setAudio} crossOrigin="anonymous" preload="metadata" />
    </div>
  );

  return (
    <section className="player-deck" aria-label={item?.kind === "image" ? t("player.deck.viewing") : t("player.deck.playing")}>
      <header className="player-deck__header">
        <span className="player-deck__eyebrow">{item?.kind === "image" ? t("player.deck.viewing") : t("player.deck.playing")}</span>
        <span className="player-deck__title ph-no-capture">
          {item ? item.name : t("player.deck.noMedia")}
        </span>
      </header>
      {stageBox}
      {stalled ? (
        <p className="player-deck__stalled" role="status">
          {t("player.deck.stalled")}
        </p>
      ) : null}
      {item ? (
        <dl className="player-deck__facts">
          <div>
            <dt>{t("player.deck.type")}</dt>
            <dd>{kindText(t, item.kind)}</dd>
          </div>
          <div>
            <dt>{t("player.deck.format")}</dt>
            <dd>{ext ? ext.toUpperCase() : t("player.deck.unknown")}</dd>
          </div>
          <div>
            <dt>{t("player.deck.folder")}</dt>
            <dd className="ph-no-capture">{item.folder || t("player.localFile")}</dd>
          </div>
        </dl>
      ) : null}
      <MediaTransport
        mediaElement={item && item.kind !== "image" ? mediaElement : null}
        kind={item?.kind ?? null}
        mediaKey={item?.id ?? null}
        canSeek={item !== null && item.kind !== "image"}
        {...transport}
      />
    </section>
  );
}
