// The play queue beside the deck, and "Queue from library" below it: search, type pills, random,
// add all, and a windowed picker of library items.
import { EllipsisIcon, FilmIcon, ImageIcon, MusicIcon, PlayIcon, XIcon } from "lucide-react";
import { memo, useCallback, useState } from "react";
import { Button, buttonClassName } from "../kit/button";
import { Checkbox, RowCheckbox } from "../kit/controls";
import { Input } from "../kit/input";
import { Menu, MenuItem, MenuPopup, MenuTrigger } from "../kit/menu";
import { useT } from "../services/i18n-provider";
import { revealPathInNative } from "../services/native";
import { WindowedList } from "../wizard/windowed-list";
import type { MediaLibraryItem, TypeFilter } from "./library";
import type { MediaKind } from "./media-kinds";
import { FILTER_KEYS, kindText } from "./player-texts";

const KIND_ICONS = { audio: MusicIcon, video: FilmIcon, image: ImageIcon } as const;

export function KindIcon({ kind }: { kind: MediaKind }) {
  const Icon = KIND_ICONS[kind];
  return <Icon size={14} aria-hidden />;
}

export function TypePills({ value, onChange }: { value: TypeFilter; onChange: (f: TypeFilter) => void }) {
  const t = useT();
  return (
    <div className="player-pills" role="group">
      {(Object.keys(FILTER_KEYS) as TypeFilter[]).map((f) => (
        <Button key={f} size="sm" variant={value === f ? "secondary" : "ghost"} aria-pressed={value === f} onClick={() => onChange(f)}>
          {t(FILTER_KEYS[f])}
        </Button>
      ))}
    </div>
  );
}

export interface PlayQueueProps {
  queue: readonly string[];
  visibleQueue: readonly string[];
  byId: ReadonlyMap<string, MediaLibraryItem>;
  currentId: string | null;
  typeFilter: TypeFilter;
  autoplay: boolean;
  onAutoplayChange: (on: boolean) => void;
  onPlay: (id: string) => void;
  onRemove: (id: string) => void;
  onClear: () => void;
  onBrowse: () => void;
}

export function PlayQueue({ queue, visibleQueue, byId, currentId, typeFilter, autoplay, onAutoplayChange, onPlay, onRemove, onClear, onBrowse }: PlayQueueProps) {
  const t = useT();
  const n = visibleQueue.length;
  const kindName = typeFilter === "all" ? "" : kindText(t, typeFilter).toLowerCase();
  let count = t("player.queue.items", { count: n, n: n.toLocaleString() });
  if (typeFilter !== "all") {
    count = t("player.queue.ofKind", { count: n, n: n.toLocaleString(), kind: kindName });
    if (queue.length > n) count += ` · ${t("player.queue.queued", { n: queue.length.toLocaleString() })}`;
  }
  return (
    <section className="player-queue" aria-label={t("player.queue.title")}>
      <header className="player-queue__header">
        <h2 className="player-queue__title">{t("player.queue.title")}</h2>
        <span className="player-queue__count">{count}</span>
        <label className="player-queue__autoplay">
          <Checkbox checked={autoplay} onCheckedChange={(on) => onAutoplayChange(on === true)} />
          {t("player.queue.autoplay")}
        </label>
        <Button size="sm" variant="ghost" disabled={n === 0} onClick={onClear}>
          {typeFilter === "all" ? t("player.queue.clear") : t("player.queue.clearKind", { kind: kindName })}
        </Button>
      </header>
      {n === 0 ? (
        <div className="player-queue__empty">
          <p>{typeFilter === "all" ? t("player.queue.empty") : t("player.queue.emptyKind", { kind: kindName })}</p>
          <Button size="sm" variant="outline" onClick={onBrowse}>
            {t("player.queue.browse")}
          </Button>
        </div>
      ) : (
        <WindowedList
          className="player-queue__list"
          count={n}
          rowHeight={52}
          overscan={8}
          label={t("player.queue.title")}
          renderRow={(index) => {
            const item = byId.get(visibleQueue[index]);
            if (!item) return null;
            return <QueueRow position={index + 1} item={item} current={item.id === currentId} onPlay={onPlay} onRemove={onRemove} />;
          }}
        />
      )}
    </section>
  );
}

function QueueRow({ position, item, current, onPlay, onRemove }: { position: number; item: MediaLibraryItem; current: boolean; onPlay: (id: string) => void; onRemove: (id: string) => void }) {
  const t = useT();
  return (
    <div className="player-queue__row" data-current={current ? "true" : undefined} aria-current={current ? "true" : undefined}>
      <span className="player-queue__position">{position}</span>
      <KindIcon kind={item.kind} />
      <button type="button" className="player-queue__name ph-no-capture" onClick={() => onPlay(item.id)}>
        {item.name}
      </button>
      <Menu>
        <MenuTrigger render={<Button size="icon" variant="ghost" aria-label={t("player.queue.more", { name: item.name })} />}>
          <EllipsisIcon size={14} aria-hidden />
        </MenuTrigger>
        <MenuPopup align="end">
          <MenuItem onClick={() => onPlay(item.id)}>{t("player.queue.playNow")}</MenuItem>
          <MenuItem onClick={() => void revealPathInNative(item.path).catch(() => undefined)}>{t("player.queue.showInFolder")}</MenuItem>
          <MenuItem onClick={() => void navigator.clipboard?.writeText(item.path).catch(() => undefined)}>{t("player.queue.copyPath")}</MenuItem>
          <MenuItem onClick={() => onRemove(item.id)}>{t("player.queue.remove")}</MenuItem>
        </MenuPopup>
      </Menu>
      <Button size="icon" variant="ghost" aria-label={t("player.queue.removeNamed", { name: item.name })} onClick={() => onRemove(item.id)}>
        <XIcon size={14} aria-hidden />
      </Button>
    </div>
  );
}

export interface QueueFromLibraryProps {
  matches: readonly MediaLibraryItem[];
  search: string;
  onSearch: (text: string) => void;
  typeFilter: TypeFilter;
  onTypeFilter: (f: TypeFilter) => void;
  queued: readonly string[];
  selection: ReadonlySet<string>;
  onSelection: (s: ReadonlySet<string>) => void;
  busy: boolean;
  onRandom: () => void;
  onAddAll: () => void;
  onAddSelected: () => void;
  onAddFolder: () => void;
  onPlay: (item: MediaLibraryItem) => void;
}

export function QueueFromLibrary(props: QueueFromLibraryProps) {
  const { matches, search, onSearch, typeFilter, onTypeFilter, queued, selection, onSelection, busy, onRandom, onAddAll, onAddSelected, onAddFolder, onPlay } = props;
  const t = useT();
  const [pickerShown, setPickerShown] = useState(false);
  const queuedSet = new Set(queued);
  const notQueued = matches.filter((i) => !queuedSet.has(i.id)).length;
  const toggle = useCallback(
    (id: string, on: boolean) => {
      const next = new Set(selection);
      if (on) next.add(id);
      else next.delete(id);
      onSelection(next);
    },
    [selection, onSelection],
  );
  return (
    <section className="player-from-library" aria-label={t("player.fromLibrary.title")}>
      <header className="player-from-library__header">
        <h2 className="player-from-library__title">{t("player.fromLibrary.title")}</h2>
        <span className="player-from-library__count">{t("player.fromLibrary.matches", { count: matches.length, n: matches.length.toLocaleString() })}</span>
      </header>
      <div className="player-from-library__tools">
        <Input className="player-search" value={search} onChange={(e) => onSearch(e.currentTarget.value)} aria-label={t("player.fromLibrary.searchLabel")} placeholder={t("player.fromLibrary.searchPlaceholder")} />
        <TypePills value={typeFilter} onChange={onTypeFilter} />
        <Button size="sm" variant="outline" onClick={onRandom}>
          {t("player.fromLibrary.random")}
        </Button>
        <Button size="sm" variant="outline" disabled={notQueued === 0} onClick={onAddAll}>
          {t("player.fromLibrary.addAll", { n: notQueued.toLocaleString() })}
        </Button>
        <Button size="sm" variant="outline" disabled={busy} onClick={onAddFolder}>
          {t("player.addFolder")}
        </Button>
        <Button size="sm" variant="ghost" aria-expanded={pickerShown} onClick={() => setPickerShown((s) => !s)}>
          {pickerShown ? t("player.fromLibrary.hide") : t("player.fromLibrary.select")}
        </Button>
        {selection.size > 0 ? (
          <Button size="sm" onClick={onAddSelected}>
            {t("player.fromLibrary.addSelected", { n: selection.size.toLocaleString() })}
          </Button>
        ) : null}
      </div>
      {pickerShown ? (
        matches.length === 0 ? (
          <p className="player-from-library__empty">{t("player.fromLibrary.empty")}</p>
        ) : (
          <WindowedList
            className="player-picker"
            count={matches.length}
            rowHeight={48}
            overscan={8}
            label={t("player.fromLibrary.title")}
            renderRow={(index) => {
              const item = matches[index];
              return <PickerRow item={item} checked={selection.has(item.id)} onToggle={toggle} onPlay={onPlay} />;
            }}
          />
        )
      ) : null}
    </section>
  );
}

// The play button of every picker row: the kit's ghost icon button, its class list worked out once.
const playClass = buttonClassName("ghost", "icon");

interface PickerRowProps {
  item: MediaLibraryItem;
  checked: boolean;
  onToggle: (id: string, on: boolean) => void;
  onPlay: (item: MediaLibraryItem) => void;
}

// A picker row is drawn again only when its item, its check or a handler changes: scrolling places the
// new rows and leaves the others as they are.
const PickerRow = memo(function PickerRow({ item, checked, onToggle, onPlay }: PickerRowProps) {
  const t = useT();
  return (
    <div className="player-picker__row">
      <RowCheckbox checked={checked} aria-label={t("player.fromLibrary.selectNamed", { name: item.name })} onCheckedChange={(on) => onToggle(item.id, on)} />
      <KindIcon kind={item.kind} />
      <span className="player-picker__name ph-no-capture">{item.name}</span>
      <span className="player-picker__kind">{kindText(t, item.kind)}</span>
      <button type="button" className={playClass} data-slot="button" data-variant="ghost" aria-label={t("player.fromLibrary.playNamed", { name: item.name })} onClick={() => onPlay(item)}>
        <PlayIcon size={14} aria-hidden />
      </button>
    </div>
  );
});
