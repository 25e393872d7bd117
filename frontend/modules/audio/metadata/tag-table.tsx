// The tag sheet: a virtualised grid over the engine's session (32 px rows, 12 rows of overscan), a
// check box and the path per row, then one text box per tag column. It asks the flow for the rows
// around what is drawn, sorts by column (ascending, descending, none) and sizes columns by drag or
// double click.
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useEffect, useRef, useState, type CSSProperties, type PointerEvent as ReactPointerEvent } from "react";
import { useDraftText } from "../../../kit/input";
import { useT } from "../../../services/i18n-provider";
import { FALLBACK_RECT, observeRectOrFallback } from "../../../wizard/windowed-list";
import type { MetadataEditorFlow } from "./use-metadata-flow";
import { tagFieldLabel } from "./tag-ops";
import type { TagLink } from "./tag-types";

const ROW_HEIGHT = 32;
const SELECT_WIDTH = 40;
const FILE_MIN = 160;
const TAG_MIN = 96;
const MAX_WIDTH = 720;

type Sort = { field: string; direction: "asc" | "desc" } | null;

let canvas: HTMLCanvasElement | null = null;
function textWidth(text: string, font: string): number {
  try {
    canvas ??= document.createElement("canvas");
    const context = canvas.getContext("2d");
    if (context) {
      context.font = font;
      return context.measureText(text).width;
    }
  } catch {
    // no canvas (tests): fall through
  }
  return text.length * 8;
}

const clampWidth = (w: number, min: number) => Math.min(MAX_WIDTH, Math.max(min, Math.ceil(w)));

interface RowProps {
  flow: MetadataEditorFlow;
  index: number;
  columns: readonly string[];
  template: string;
  version: number;
}

/** A tag cell: its own copy while typing; the sheet takes the text when typing pauses or the cell is left. */
function TagCellInput({ label, className, title, disabled, value, onCommit }: { label: string; className: string; title?: string; disabled: boolean; value: string; onCommit: (value: string) => void }) {
  const text = useDraftText(value, onCommit);
  return <input aria-label={label} className={className} title={title} disabled={disabled} value={text.value} onChange={(e) => text.onChange(e.target.value)} onBlur={text.flush} />;
}

/** What the file cell says of a row reached through links: one sentence per fact. */
export function linkNotes(t: ReturnType<typeof useT>, link: TagLink | undefined): string[] {
  if (!link) return [];
  const notes: string[] = [];
  if (link.symlinkTo) notes.push(t("audio.tags.linkTo", { target: link.symlinkTo }));
  if (link.names && link.names > 1) notes.push(t("audio.tags.linkNames", { count: String(link.names) }));
  for (const other of link.alsoLoadedAs ?? []) notes.push(t(other.kind === "symlink" ? "audio.tags.linkAlsoSymlink" : "audio.tags.linkAlsoHardlink", { path: other.path }));
  return notes;
}

const TagRowLine = memo(function TagRowLine({ flow, index, columns, template }: RowProps) {
  const t = useT();
  const view = flow.getRowView(index);
  const ready = view.status === "ready" && view.path !== "";
  const links = linkNotes(t, view.link);
  return (
    <div role="row" aria-rowindex={index + 2} className={`tag-grid-row ph-no-capture${index % 2 ? " tag-grid-row--odd" : ""}`} style={{ gridTemplateColumns: template }}>
      <div role="gridcell" className="tag-grid-select">
        <input type="checkbox" aria-label={view.path ? t("audio.tags.selectFile", { path: view.path }) : t("audio.tags.selectRow")} disabled={view.path === ""} checked={view.selected} onChange={() => flow.toggleRowSelected(view.path)} />
      </div>
      <div role="gridcell" className="tag-grid-file" title={[...view.warnings, ...links].join("\n") || view.path}>
        {view.path === "" ? <span className="tag-grid-muted">{t("audio.tags.loading")}</span> : (
          <>
            {view.warnings.length > 0 ? <span className="tag-grid-warn" aria-label={view.warnings.join("\n")}>⚠</span> : null}
            {links.length > 0 ? <span className="tag-grid-link" role="img" aria-label={links.join("\n")} title={links.join("\n")}>🔗</span> : null}
            <span className="tag-grid-path">{view.path}</span>
            {view.status === "error" ? <span className="tag-grid-error">{t("audio.tags.unreadableTags")}</span> : view.status === "pending" ? <span className="tag-grid-muted">{t("audio.tags.loadingTags")}</span> : null}
          </>
        )}
      </div>
      {columns.map((field) => {
        const cell = view.cells[field];
        return (
          <div role="gridcell" key={field} className="tag-grid-cell">
            {/* Keyed by the file too: a row shown for another file (scrolled, sorted, filtered) is a
                new field, and what was typed goes to the file it was typed for. */}
            <TagCellInput
              key={view.path}
              label={`${field} of ${view.path || "row " + (index + 1)}`}
              className={`tag-grid-input${cell?.dirty ? " tag-grid-input--dirty" : ""}${(cell?.values?.length ?? 0) > 1 ? " tag-grid-input--several" : ""}`}
              title={cell?.dirty && cell.original !== undefined ? `was: ${cell.original}` : (cell?.values?.length ?? 0) > 1 ? cell?.values?.join("\n") : undefined}
              disabled={!ready}
              value={cell?.current ?? ""}
              onCommit={(value) => flow.setCellValue(view.path, field, value)}
            />
          </div>
        );
      })}
    </div>
  );
});

export function TagTableEditor({ flow }: { flow: MetadataEditorFlow }) {
  const t = useT();
  const scrollRef = useRef<HTMLDivElement>(null);
  const [fileWidth, setFileWidth] = useState(320);
  const [widths, setWidths] = useState<Record<string, number>>({});
  const [sort, setSort] = useState<Sort>(null);
  const columns = flow.columns;
  const widthOf = (field: string) => widths[field] ?? 160;
  const template = [SELECT_WIDTH, fileWidth, ...columns.map(widthOf)].map((w) => `${w}px`).join(" ");
  const tableWidth = SELECT_WIDTH + fileWidth + columns.reduce((sum, f) => sum + widthOf(f), 0);

  const virtualizer = useVirtualizer({ count: flow.visibleTotal, getScrollElement: () => scrollRef.current, estimateSize: () => ROW_HEIGHT, overscan: 12, initialRect: FALLBACK_RECT, observeElementRect: observeRectOrFallback });
  const items = virtualizer.getVirtualItems();
  const first = items[0]?.index ?? 0;
  const last = items[items.length - 1]?.index ?? -1;
  const { ensureWindow, total, visibleTotal } = flow;
  useEffect(() => {
    if (last < 0 && visibleTotal > 0) return;
    const start = Math.max(0, first - 20);
    const end = Math.min(visibleTotal, last + 21);
    ensureWindow(start, Math.max(0, end - start));
  }, [first, last, total, visibleTotal, ensureWindow]);

  const cycleSort = (field: string) => {
    const next: Sort = sort?.field !== field ? { field, direction: "asc" } : sort.direction === "asc" ? { field, direction: "desc" } : null;
    setSort(next);
    void flow.sortBy(next ? (field === "__file__" ? "path" : field) : "__open__", next?.direction ?? "asc");
    scrollRef.current?.scrollTo({ top: 0 });
  };

  const startResize = (field: string | null, event: ReactPointerEvent) => {
    event.preventDefault();
    event.stopPropagation();
    const startX = event.clientX;
    const startWidth = field === null ? fileWidth : widthOf(field);
    const min = field === null ? FILE_MIN : TAG_MIN;
    const move = (e: PointerEvent) => {
      const w = Math.min(MAX_WIDTH, Math.max(min, startWidth + e.clientX - startX));
      if (field === null) setFileWidth(w);
      else setWidths((prev) => ({ ...prev, [field]: w }));
    };
    const up = () => { window.removeEventListener("pointermove", move); window.removeEventListener("pointerup", up); };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const fit = (field: string | null) => {
    let widest = textWidth(field ?? "File", "12px Inter, system-ui, sans-serif") + 24;
    for (let i = Math.max(0, first - 20); i <= Math.min(visibleTotal - 1, last + 20); i++) {
      const view = flow.getRowView(i);
      if (field === null) { if (view.path) widest = Math.max(widest, textWidth(view.path, "12px ui-monospace, monospace") + 40); }
      else { const v = view.cells[field]?.current ?? ""; if (v) widest = Math.max(widest, textWidth(v, "14px Inter, system-ui, sans-serif") + 28); }
    }
    if (field === null) setFileWidth(clampWidth(widest, FILE_MIN));
    else setWidths((prev) => ({ ...prev, [field]: clampWidth(widest, TAG_MIN) }));
  };

  const header = (label: string, field: string | null) => {
    const key = field ?? "__file__";
    const arrow = sort?.field === key ? (sort.direction === "asc" ? " ↑" : " ↓") : "";
    return (
      <div role="columnheader" key={key} className="tag-grid-head" aria-sort={sort?.field === key ? (sort.direction === "asc" ? "ascending" : "descending") : undefined}>
        <button type="button" className="tag-grid-sort" onClick={() => cycleSort(key)}>{label}{arrow}</button>
        <span className="tag-grid-resize" role="separator" aria-orientation="vertical" title={t("audio.tags.resizeHint")} onPointerDown={(e) => startResize(field, e)} onDoubleClick={() => fit(field)} />
      </div>
    );
  };

  return (
    <div className="tag-grid" role="grid" aria-label={t("audio.tags.grid")} aria-rowcount={visibleTotal + 1} aria-colcount={columns.length + 2}>
      <div ref={scrollRef} className="tag-grid-scroll" style={{ height: "min(60vh, 640px)", overflow: "auto" }} data-testid="tag-grid-scroll">
        <div style={{ width: tableWidth }}>
          <div role="row" aria-rowindex={1} className="tag-grid-row tag-grid-header" style={{ gridTemplateColumns: template, position: "sticky", top: 0, zIndex: 1 }}>
            <div role="columnheader" className="tag-grid-select">
              <input type="checkbox" aria-label={t("audio.tags.selectAll")} checked={flow.allSelected} onChange={(e) => flow.toggleAllSelected(e.target.checked)} />
            </div>
            {header(t("audio.tags.file"), null)}
            {columns.map((field) => header(tagFieldLabel(field, t), field))}
          </div>
          <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
            {items.map((item) => (
              <div key={item.key} style={{ position: "absolute", top: 0, left: 0, height: ROW_HEIGHT, width: tableWidth, transform: `translateY(${item.start}px)` } as CSSProperties}>
                <TagRowLine flow={flow} index={item.index} columns={columns} template={template} version={flow.dataVersion} />
              </div>
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}
