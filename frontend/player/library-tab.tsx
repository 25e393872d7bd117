// The library tab: the whole library as a windowed table or as a windowed grid of preview cards, with
// search, type pills and "Clear library".
import { FilmIcon, MusicIcon, PlayIcon, Trash2Icon } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { Alert, AlertDescription } from "../kit/alert";
import { Button, buttonClassName } from "../kit/button";
import { DataTable, type DataTableColumn } from "../kit/data-table";
import { Input } from "../kit/input";
import { formatDate } from "../services/format";
import { useT } from "../services/i18n-provider";
import { WindowedList } from "../wizard/windowed-list";
import type { MediaLibraryItem, TypeFilter } from "./library";
import { extensionOf } from "./media-kinds";
import { TypePills } from "./player-queue";
import { kindText } from "./player-texts";
import { useVideoThumbnail } from "./video-thumbnail";

export const TABLE_WINDOWING_FROM = 50;
const CARD_WIDTH = 268;
const CARD_GAP = 12;
const CARD_ROW_HEIGHT = 220;

/** Cards per row of the preview grid for a width. */
export const previewColumns = (width: number) => Math.max(1, Math.floor((width + CARD_GAP) / CARD_WIDTH));

export interface LibraryTabProps {
  /** The storage refused the library: it holds for this session only. */
  notKept: boolean;
  library: readonly MediaLibraryItem[];
  matches: readonly MediaLibraryItem[];
  view: "table" | "preview";
  onView: (view: "table" | "preview") => void;
  search: string;
  onSearch: (text: string) => void;
  typeFilter: TypeFilter;
  onTypeFilter: (f: TypeFilter) => void;
  busy: boolean;
  onAddFiles: () => void;
  onAddFolder: () => void;
  onPlay: (item: MediaLibraryItem) => void;
  onRemove: (id: string) => void;
  onClear: () => void;
}

export function LibraryTab(props: LibraryTabProps) {
  const { notKept, library, matches, view, onView, search, onSearch, typeFilter, onTypeFilter, busy, onAddFiles, onAddFolder, onPlay, onRemove, onClear } = props;
  const t = useT();
  const n = library.length;
  return (
    <section className="player-library" aria-labelledby="player-library-heading">
      <header className="player-library__header">
        <h2 id="player-library-heading">{t("player.library.heading")}</h2>
        <span className="player-library__count">{n === 0 ? t("player.library.none") : t("player.library.loaded", { count: n, n: n.toLocaleString() })}</span>
        <div className="player-pills" role="group">
          <Button size="sm" variant={view === "table" ? "secondary" : "ghost"} aria-pressed={view === "table"} onClick={() => onView("table")}>
            {t("player.library.table")}
          </Button>
          <Button size="sm" variant={view === "preview" ? "secondary" : "ghost"} aria-pressed={view === "preview"} onClick={() => onView("preview")}>
            {t("player.library.preview")}
          </Button>
        </div>
      </header>
      {notKept ? (
        <Alert variant="warning" role="alert" className="player-library__not-kept">
          <AlertDescription>{t("player.library.notKept", { n: n.toLocaleString() })}</AlertDescription>
        </Alert>
      ) : null}
      <div className="player-library__tools">
        <TypePills value={typeFilter} onChange={onTypeFilter} />
        <Input className="player-search" value={search} onChange={(e) => onSearch(e.currentTarget.value)} aria-label={t("player.library.searchLabel")} placeholder={t("player.library.searchPlaceholder")} />
        <Button size="sm" variant="outline" disabled={n === 0} onClick={onClear}>
          <Trash2Icon size={14} aria-hidden />
          {t("player.library.clear")}
        </Button>
      </div>
      {n === 0 ? (
        <div className="player-library__empty">
          <p className="player-library__empty-title">{t("player.library.buildTitle")}</p>
          <p>{t("player.library.buildHint")}</p>
          <div className="player-library__empty-actions">
            <Button size="sm" disabled={busy} onClick={onAddFolder}>
              {t("player.addFolder")}
            </Button>
            <Button size="sm" variant="outline" disabled={busy} onClick={onAddFiles}>
              {t("player.addFiles")}
            </Button>
          </div>
        </div>
      ) : matches.length === 0 && search.trim() ? (
        <div className="player-library__empty">
          <p className="player-library__empty-title">{t("player.library.noMatches")}</p>
          <p>{t("player.library.tryOther")}</p>
        </div>
      ) : view === "table" ? (
        <LibraryTable items={matches} onPlay={onPlay} onRemove={onRemove} />
      ) : (
        <PreviewGrid items={matches} onPlay={onPlay} onRemove={onRemove} />
      )}
    </section>
  );
}

const itemId = (item: MediaLibraryItem) => item.id;

// The remove button of every row: the kit's ghost button look, its class list worked out once.
const removeClass = buttonClassName("ghost", "xs");

function LibraryTable({ items, onPlay, onRemove }: { items: readonly MediaLibraryItem[]; onPlay: (item: MediaLibraryItem) => void; onRemove: (id: string) => void }) {
  const t = useT();
  const columns = useMemo<DataTableColumn<MediaLibraryItem>[]>(
    () => [
      { id: "name", header: t("player.col.name"), accessorFn: (i) => i.name, cell: ({ row }) => <span className="ph-no-capture">{row.original.name}</span> },
      { id: "type", header: t("player.col.type"), accessorFn: (i) => kindText(t, i.kind) },
      { id: "folder", header: t("player.col.folder"), accessorFn: (i) => i.folder || t("player.localFile"), cell: ({ getValue }) => <span className="ph-no-capture">{String(getValue())}</span> },
      { id: "ext", header: t("player.col.ext"), accessorFn: (i) => extensionOf(i.path).toUpperCase() },
      { id: "added", header: t("player.col.added"), accessorFn: (i) => i.addedAt, cell: ({ row }) => formatDate(row.original.addedAt) },
      {
        id: "actions",
        header: t("player.col.actions"),
        enableSorting: false,
        enableGlobalFilter: false,
        cell: ({ row }) => (
          <button
            type="button"
            className={removeClass}
            onClick={(e) => {
              e.stopPropagation();
              onRemove(row.original.id);
            }}
          >
            {t("player.col.remove")}
          </button>
        ),
      },
    ],
    [t, onRemove],
  );
  return (
    <DataTable
      className="player-library__table"
      columns={columns}
      data={items as MediaLibraryItem[]}
      getRowId={itemId}
      virtualizationThreshold={TABLE_WINDOWING_FROM - 1}
      onRowClick={onPlay}
      emptyMessage={t("player.library.emptyTable")}
    />
  );
}

function PreviewGrid({ items, onPlay, onRemove }: { items: readonly MediaLibraryItem[]; onPlay: (item: MediaLibraryItem) => void; onRemove: (id: string) => void }) {
  const boxRef = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(CARD_WIDTH);
  useEffect(() => {
    const box = boxRef.current;
    if (!box || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(([entry]) => setWidth(entry.contentRect.width));
    observer.observe(box);
    return () => observer.disconnect();
  }, []);
  const columns = previewColumns(width);
  const rows = Math.ceil(items.length / columns);
  return (
    <div ref={boxRef} className="player-grid-box">
      <WindowedList
        className="player-grid"
        count={rows}
        rowHeight={CARD_ROW_HEIGHT}
        overscan={5}
        renderRow={(r) => (
          <div className="player-grid__row" style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}>
            {items.slice(r * columns, r * columns + columns).map((item) => (
              <PreviewCard key={item.id} item={item} onPlay={onPlay} onRemove={onRemove} />
            ))}
          </div>
        )}
      />
    </div>
  );
}

function PreviewCard({ item, onPlay, onRemove }: { item: MediaLibraryItem; onPlay: (item: MediaLibraryItem) => void; onRemove: (id: string) => void }) {
  const t = useT();
  const thumbnail = useVideoThumbnail(item.kind === "video" ? item.src : null);
  const picture = item.kind === "image" ? item.src : thumbnail;
  return (
    <div className="player-card">
      <button type="button" className="player-card__thumb" onClick={() => onPlay(item)} aria-label={t("player.fromLibrary.playNamed", { name: item.name })}>
        {picture ? <img src={picture} alt="" /> : item.kind === "video" ? <FilmIcon size={40} aria-hidden /> : <MusicIcon size={40} aria-hidden />}
        <span className="player-card__play">
          <PlayIcon size={14} aria-hidden /> {t("player.card.play")}
        </span>
      </button>
      <div className="player-card__text">
        <span className="player-card__name ph-no-capture">{item.name}</span>
        <span className="player-card__meta ph-no-capture">
          {item.folder || t("player.localFile")} · {kindText(t, item.kind)}
        </span>
      </div>
      <Button size="icon" variant="ghost" className="player-card__remove" aria-label={t("player.card.remove", { name: item.name })} onClick={() => onRemove(item.id)}>
        <Trash2Icon size={14} aria-hidden />
      </Button>
    </div>
  );
}
