// The media player page ("/player"): a library of local audio, video and image files added by file or
// by folder scan, a play queue, the deck that plays or shows the current item, and its transport.
// Files are never changed: the library is a list of paths kept in page storage.
import { FolderPlusIcon, FilePlusIcon, LibraryIcon } from "lucide-react";
import { useMemo, useState } from "react";
import { mediaPlayerState } from "../flows/app-flows";
import { useFlowKey } from "../flows/flow-store";
import { KeepMountedPanel } from "../integrations/keep-mounted-panel";
import { Button } from "../kit/button";
import { useFlowStore } from "../modules/flow-table";
import { useT } from "../services/i18n-provider";
import type { MediaKind } from "./media-kinds";
import { clearQueue, filterLibrary, filteredQueue, playFromLibrary, queueAll, removeFromLibrary, type MediaLibraryItem, type TypeFilter } from "./library";
import { SCAN_KEYS } from "./folder-scan";
import { usePlayerLists } from "./use-player-lists";
import { useLibraryIntake } from "./use-library-intake";
import { usePlayerPlayback } from "./use-player-playback";
import { PlayerDeck } from "./player-deck";
import { PlayQueue, QueueFromLibrary } from "./player-queue";
import { LibraryTab } from "./library-tab";
import { countText } from "./player-texts";
import "./player.css";

type PlayerTab = "player" | "library";

/** The page's bar: its two tabs, what the library holds of each kind, and the ways to add to it. */
function PlayerBar({ tab, onTab, library, intake, scanning }: { tab: PlayerTab; onTab: (tab: PlayerTab) => void; library: readonly MediaLibraryItem[]; intake: ReturnType<typeof useLibraryIntake>; scanning: boolean }) {
  const t = useT();
  const { openPicker, busy } = intake;
  const kindCounts = useMemo(() => {
    const counts: Record<MediaKind, number> = { audio: 0, video: 0, image: 0 };
    for (const item of library) counts[item.kind] += 1;
    return counts;
  }, [library]);
  return (
    <div className="media-player__bar">
      <div className="media-player__tabs" role="tablist">
        <Button role="tab" variant={tab === "player" ? "secondary" : "ghost"} size="sm" aria-selected={tab === "player"} onClick={() => onTab("player")}>
          {t("player.tab.player")}
        </Button>
        <Button role="tab" variant={tab === "library" ? "secondary" : "ghost"} size="sm" aria-selected={tab === "library"} onClick={() => onTab("library")}>
          {t("player.tab.library")} <span className="media-player__tab-count">{library.length.toLocaleString()}</span>
        </Button>
      </div>
      <div className="media-player__counts">
        {countText(t, "audio", kindCounts.audio)} · {countText(t, "video", kindCounts.video)} · {countText(t, "image", kindCounts.image)}
      </div>
      <div className="media-player__actions">
        <Button size="sm" variant="outline" disabled={busy} onClick={() => void intake.pickFiles()}>
          <FilePlusIcon size={14} aria-hidden />
          {openPicker === "files" ? t("player.opening") : t("player.addFiles")}
        </Button>
        <Button size="sm" variant="outline" disabled={busy} onClick={() => void intake.pickFolder()}>
          <FolderPlusIcon size={14} aria-hidden />
          {openPicker === "folder" || scanning ? t("player.scanning") : t("player.addFolder")}
        </Button>
        {tab === "player" ? (
          <Button size="sm" variant="ghost" onClick={() => onTab("library")}>
            <LibraryIcon size={14} aria-hidden />
            {t("player.openLibrary")}
          </Button>
        ) : null}
      </div>
    </div>
  );
}

export function MediaPlayerPage() {
  const t = useT();
  const store = useFlowStore("media.player");
  const [scanStatus] = useFlowKey(mediaPlayerState(store), SCAN_KEYS.status);
  const [lists, setLists, libraryNotKept] = usePlayerLists();
  const [tab, setTab] = useState<PlayerTab>("player");
  const [libraryView, setLibraryView] = useState<"table" | "preview">("table");
  const [search, setSearch] = useState("");
  const [typeFilter, setTypeFilter] = useState<TypeFilter>("all");
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());

  const byId = useMemo(() => new Map(lists.library.map((i) => [i.id, i])), [lists.library]);
  const current = lists.currentId ? (byId.get(lists.currentId) ?? null) : null;
  const visibleQueue = useMemo(() => filteredQueue(lists.queue, byId, typeFilter), [lists.queue, byId, typeFilter]);
  const matches = useMemo(() => filterLibrary(lists.library, search, typeFilter), [lists.library, search, typeFilter]);

  const intake = useLibraryIntake(store, scanStatus, lists, setLists, t);
  const { setNotice, pickFiles, pickFolder, busy } = intake;
  const playback = usePlayerPlayback(lists, setLists, { byId, visibleQueue, typeFilter, current });

  const play = (item: MediaLibraryItem) => {
    const next = playFromLibrary(lists, item, typeFilter);
    playback.requestPlay(item.id);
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

  return (
    <div className="media-player">
      <h1 className="sr-only">{t("player.heading")}</h1>
      <PlayerBar tab={tab} onTab={setTab} library={lists.library} intake={intake} scanning={scanStatus === "scanning"} />
      <p className="media-player__notice" role="status" aria-live="polite">
        {intake.notice}
      </p>
      <KeepMountedPanel active={tab === "player"} className="media-player__workspace">
        <div className="media-player__main">
          <PlayerDeck item={current} startId={playback.playId} library={lists.library} onMediaElement={playback.setMediaElement} mediaElement={playback.mediaElement} transport={playback.transport} />
          <PlayQueue
            queue={lists.queue}
            visibleQueue={visibleQueue}
            byId={byId}
            currentId={lists.currentId}
            typeFilter={typeFilter}
            autoplay={playback.autoplay}
            onAutoplayChange={playback.setAutoplay}
            onPlay={playback.goTo}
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
