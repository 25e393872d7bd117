// The media player page ("/player"): a library of local audio, video and image files added by file or
// by folder scan, a play queue, the deck that plays or shows the current item, and its transport.
// Files are never changed: the library is a list of paths kept in page storage.
import { FolderPlusIcon, FilePlusIcon, LibraryIcon } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useFlowValue } from "../flows/flow-store";
import { convertFileSrc, isDesktopRuntime } from "../host/core";
import { readFileHead, readDir } from "../host/plugins";
import { KeepMountedPanel } from "../integrations/keep-mounted-panel";
import { Button } from "../kit/button";
import { useFlowStore } from "../modules/flow-table";
import { registeredModules } from "../modules/registry";
import { useT } from "../services/i18n-provider";
import { openPathDialog } from "../services/native";
import { AUDIO_EXTENSIONS, IMAGE_EXTENSIONS, SNIFFED_VIDEO_EXTENSIONS, VIDEO_EXTENSIONS, detectMediaKind, extensionOf, isSniffedVideoExtension, mediaKindOf, sniffMpegTransportStream, type MediaKind } from "./media-kinds";
import {
  addRecognised,
  clearQueue,
  currentForFilter,
  filterLibrary,
  filteredQueue,
  playFromLibrary,
  queueAll,
  removeFromLibrary,
  type MediaLibraryItem,
  type Recognised,
  type TypeFilter,
} from "./library";
import { actionAtEnd, loopRangeFromProbe, stepInQueue, type LoopRange, type RepeatMode } from "./playback-rules";
import { SCAN_KEYS, runFolderScan, type ScanFileSystem, type ScanStatus } from "./folder-scan";
import { startPlayback } from "./playback-source";
import { usePlayerLists } from "./use-player-lists";
import { PlayerDeck } from "./player-deck";
import { PlayQueue, QueueFromLibrary } from "./player-queue";
import { LibraryTab } from "./library-tab";
import { countText } from "./player-texts";
import "./player.css";

const readHead = (path: string, length: number) => readFileHead(path, length);
const scanFs: ScanFileSystem = { readDir, readHead };
const assetSrc = (path: string) => convertFileSrc(path, "asset");
/** The audio module's engine, which reads loop tags (none outside the desktop app or without the module). */
/** The module that reads an audio file's loop tags (none outside the desktop app). */
const loopTagReader = () => (isDesktopRuntime() ? (registeredModules.find((m) => m.readLoopTags)?.readLoopTags ?? null) : null);

export function MediaPlayerPage() {
  const t = useT();
  const store = useFlowStore("media.player");
  const [scanStatus] = useFlowValue<ScanStatus>(store, SCAN_KEYS.status, "idle");
  const [lists, setLists, libraryNotKept] = usePlayerLists();
  const [tab, setTab] = useState<"player" | "library">("player");
  const [libraryView, setLibraryView] = useState<"table" | "preview">("table");
  const [search, setSearch] = useState("");
  const [typeFilter, setTypeFilter] = useState<TypeFilter>("all");
  const [shuffle, setShuffle] = useState(false);
  const [repeat, setRepeat] = useState<RepeatMode>("off");
  const [autoplay, setAutoplay] = useState(true);
  const [loopRange, setLoopRange] = useState<LoopRange | null>(null);
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const [openPicker, setOpenPicker] = useState<"files" | "folder" | null>(null);
  const [notice, setNotice] = useState("");
  const [mediaElement, setMediaElement] = useState<HTMLMediaElement | null>(null);

  const byId = useMemo(() => new Map(lists.library.map((i) => [i.id, i])), [lists.library]);
  const current = lists.currentId ? (byId.get(lists.currentId) ?? null) : null;
  const visibleQueue = useMemo(() => filteredQueue(lists.queue, byId, typeFilter), [lists.queue, byId, typeFilter]);
  const matches = useMemo(() => filterLibrary(lists.library, search, typeFilter), [lists.library, search, typeFilter]);

  const addPaths = useCallback(
    async (paths: readonly string[]) => {
      const found: Recognised[] = [];
      for (const path of paths) {
        const kind = mediaKindOf(path) ?? (await detectMediaKind(path, readHead));
        if (kind) found.push({ path, kind });
      }
      if (found.length === 0) {
        setNotice(t("player.notice.noneFound"));
        return 0;
      }
      setLists((l) => addRecognised(l, found, Date.now(), assetSrc));
      setNotice(t("player.notice.added", { count: found.length, n: found.length.toLocaleString() }));
      return found.length;
    },
    [setLists, t],
  );

  // Once per page: transport streams that no longer read as one leave the library.
  const checked = useRef(false);
  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    const suspects = lists.library.filter((i) => i.kind === "video" && isSniffedVideoExtension(extensionOf(i.path)));
    if (suspects.length === 0) return;
    void Promise.all(suspects.map(async (i) => ((await sniffMpegTransportStream(i.path, readHead)) ? null : i.id))).then((gone) => {
      const drop = new Set(gone.filter((id): id is string => id !== null));
      if (drop.size > 0) setLists((l) => [...drop].reduce(removeFromLibrary, l));
    });
  }, [lists.library, setLists]);

  // A finished or cancelled scan hands its paths to the library, then the scan returns to idle.
  useEffect(() => {
    if (scanStatus !== "complete" && scanStatus !== "cancelled") return;
    const found = store.get<string[]>(SCAN_KEYS.foundPaths, []);
    const cancelled = scanStatus === "cancelled";
    store.setMany({ [SCAN_KEYS.foundPaths]: [], [SCAN_KEYS.status]: "idle" });
    void (async () => {
      const added = found.length > 0 ? await addPaths(found) : 0;
      if (cancelled) setNotice(added > 0 ? t("player.notice.scanCancelled", { count: added, n: added.toLocaleString() }) : t("player.notice.scanCancelledNone"));
    })();
  }, [scanStatus, store, addPaths, t]);

  const pickFiles = async () => {
    setOpenPicker("files");
    try {
      const chosen = await openPathDialog({
        title: t("player.dialog.addFiles"),
        multiple: true,
        memoryKey: "media-player.add-files",
        filters: [{ name: t("player.dialog.filter"), extensions: [...AUDIO_EXTENSIONS, ...IMAGE_EXTENSIONS, ...VIDEO_EXTENSIONS, ...SNIFFED_VIDEO_EXTENSIONS] }],
      });
      const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
      if (paths.length > 0) await addPaths(paths);
    } catch {
      setNotice(t("player.notice.pickerFailed"));
    } finally {
      setOpenPicker(null);
    }
  };

  const pickFolder = async () => {
    setOpenPicker("folder");
    let folders: string[];
    try {
      const chosen = await openPathDialog({ title: t("player.dialog.addFolder"), directory: true, multiple: true, memoryKey: "media-player.add-folder" });
      folders = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    } catch {
      setNotice(t("player.notice.scanFailed"));
      return;
    } finally {
      setOpenPicker(null);
    }
    if (folders.length > 0) await runFolderScan(store, folders, scanFs);
  };

  // With a type filter, the current item must be one of the filtered queue.
  useEffect(() => {
    const next = currentForFilter(lists.currentId, lists.queue, byId, typeFilter);
    if (next !== lists.currentId) setLists((l) => ({ ...l, currentId: next }));
  }, [typeFilter, lists.currentId, lists.queue, byId, setLists]);

  // Loop tags of the current audio item, asked of the audio engine.
  const currentPath = current?.kind === "audio" ? current.path : null;
  useEffect(() => {
    setLoopRange(null);
    const readLoopTags = loopTagReader();
    if (!currentPath || !readLoopTags) {
      setRepeat((r) => (r === "tags" ? "off" : r));
      return;
    }
    let live = true;
    void readLoopTags(currentPath)
      .then(loopRangeFromProbe, () => null)
      .then((range) => {
        if (!live) return;
        setLoopRange(range);
        if (!range) setRepeat((r) => (r === "tags" ? "off" : r));
      });
    return () => {
      live = false;
    };
  }, [currentPath]);

  const setCurrent = (id: string | null) => setLists((l) => ({ ...l, currentId: id }));
  const restart = () => {
    if (!mediaElement) return;
    mediaElement.currentTime = 0;
    startPlayback(mediaElement);
  };
  const goTo = (id: string | null) => (id !== null && id === lists.currentId ? restart() : setCurrent(id));
  const step = (by: number) => goTo(stepInQueue(visibleQueue, lists.currentId, by, shuffle));
  const onEnded = () => {
    const action = actionAtEnd({ queue: visibleQueue, currentId: lists.currentId, repeat, loopRange, autoplay, shuffle });
    if (action.kind === "seek" && mediaElement) {
      mediaElement.currentTime = action.to;
      startPlayback(mediaElement);
    } else if (action.kind === "play") {
      goTo(action.id);
    }
  };

  const play = (item: MediaLibraryItem) => {
    const next = playFromLibrary(lists, item, typeFilter);
    setLists(next.lists);
    setTypeFilter(next.filter);
    setTab("player");
  };
  const playRandom = () => {
    if (matches.length === 0) {
      setNotice(lists.library.length === 0 ? t("player.notice.randomEmpty") : t("player.notice.randomNoMatch"));
      return;
    }
    play(matches[Math.floor(Math.random() * matches.length)]);
  };
  const remove = (id: string) => setLists((l) => removeFromLibrary(l, id));
  const clearLibrary = () => {
    setLists({ library: [], queue: [], currentId: null });
    setNotice(t("player.notice.cleared"));
  };
  const busy = openPicker !== null || scanStatus === "scanning";
  const kindCounts = useMemo(() => {
    const counts: Record<MediaKind, number> = { audio: 0, video: 0, image: 0 };
    for (const item of lists.library) counts[item.kind] += 1;
    return counts;
  }, [lists.library]);

  return (
    <div className="media-player">
      <h1 className="sr-only">{t("player.heading")}</h1>
      <div className="media-player__bar">
        <div className="media-player__tabs" role="tablist">
          <Button role="tab" variant={tab === "player" ? "secondary" : "ghost"} size="sm" aria-selected={tab === "player"} onClick={() => setTab("player")}>
            {t("player.tab.player")}
          </Button>
          <Button role="tab" variant={tab === "library" ? "secondary" : "ghost"} size="sm" aria-selected={tab === "library"} onClick={() => setTab("library")}>
            {t("player.tab.library")} <span className="media-player__tab-count">{lists.library.length.toLocaleString()}</span>
          </Button>
        </div>
        <div className="media-player__counts">
          {countText(t, "audio", kindCounts.audio)} · {countText(t, "video", kindCounts.video)} · {countText(t, "image", kindCounts.image)}
        </div>
        <div className="media-player__actions">
          <Button size="sm" variant="outline" disabled={busy} onClick={() => void pickFiles()}>
            <FilePlusIcon size={14} aria-hidden />
            {openPicker === "files" ? t("player.opening") : t("player.addFiles")}
          </Button>
          <Button size="sm" variant="outline" disabled={busy} onClick={() => void pickFolder()}>
            <FolderPlusIcon size={14} aria-hidden />
            {openPicker === "folder" || scanStatus === "scanning" ? t("player.scanning") : t("player.addFolder")}
          </Button>
          {tab === "player" ? (
            <Button size="sm" variant="ghost" onClick={() => setTab("library")}>
              <LibraryIcon size={14} aria-hidden />
              {t("player.openLibrary")}
            </Button>
          ) : null}
        </div>
      </div>
      <p className="media-player__notice" role="status" aria-live="polite">
        {notice}
      </p>
      <KeepMountedPanel active={tab === "player"} className="media-player__workspace">
        <div className="media-player__main">
          <PlayerDeck
            item={current}
            library={lists.library}
            onMediaElement={setMediaElement}
            mediaElement={mediaElement}
            transport={{ onPrev: () => step(-1), onNext: () => step(1), onEnded, shuffle, onShuffleChange: setShuffle, repeat, onRepeatChange: setRepeat, loopRange }}
          />
          <PlayQueue
            queue={lists.queue}
            visibleQueue={visibleQueue}
            byId={byId}
            currentId={lists.currentId}
            typeFilter={typeFilter}
            autoplay={autoplay}
            onAutoplayChange={setAutoplay}
            onPlay={goTo}
            onRemove={(id) => setLists((l) => ({ ...l, queue: l.queue.filter((q) => q !== id), currentId: l.currentId === id ? null : l.currentId }))}
            onClear={() => setLists((l) => clearQueue(l, typeFilter, byId))}
            onBrowse={() => setTab("library")}
          />
        </div>
        <QueueFromLibrary
          matches={matches}
          search={search}
          onSearch={setSearch}
          typeFilter={typeFilter}
          onTypeFilter={setTypeFilter}
          queued={lists.queue}
          selection={selection}
          onSelection={setSelection}
          busy={busy}
          onRandom={playRandom}
          onAddAll={() => setLists((l) => ({ ...l, queue: queueAll(l.queue, matches) }))}
          onAddSelected={() => {
            setLists((l) => ({ ...l, queue: queueAll(l.queue, matches.filter((i) => selection.has(i.id))) }));
            setSelection(new Set());
          }}
          onAddFolder={() => void pickFolder()}
          onPlay={play}
        />
      </KeepMountedPanel>
      {tab === "library" ? (
        <LibraryTab
          notKept={libraryNotKept}
          library={lists.library}
          matches={matches}
          view={libraryView}
          onView={setLibraryView}
          search={search}
          onSearch={setSearch}
          typeFilter={typeFilter}
          onTypeFilter={setTypeFilter}
          busy={busy}
          onAddFiles={() => void pickFiles()}
          onAddFolder={() => void pickFolder()}
          onPlay={play}
          onRemove={remove}
          onClear={clearLibrary}
        />
      ) : null}
    </div>
  );
}
