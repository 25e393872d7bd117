// The file drop card (pick by click, drop by DOM or by the window's drag-and-drop events) and the
// window drop listener that turns dropped paths into source entries.
import { ChevronDownIcon, FileIcon, UploadIcon, XIcon } from "lucide-react";
import { useT } from "../services/i18n-provider";
import { useEffect, useRef, useState, type CSSProperties, type DragEvent, type KeyboardEvent, type ReactNode } from "react";
import { isDesktopRuntime } from "../host/core";
import { listen } from "../host/event";
import { Badge } from "../kit/badge";
import { Button } from "../kit/button";
import { formatCount, mergeClassNames } from "../kit/utils";
import type { ConvertSourceEntry } from "./records";
import { resolveDroppedPathKinds } from "./sources";

export interface ShellDragPayload {
  paths?: string[];
  position?: { x: number; y: number };
}
export type ShellDragType = "enter" | "over" | "drop" | "leave";
const SHELL_DRAG_TYPES: readonly ShellDragType[] = ["enter", "over", "drop", "leave"];

/** Subscribes to the window's drag-and-drop events; the handler gets the type and the payload. */
export function listenShellDrag(handler: (type: ShellDragType, payload: ShellDragPayload) => void): { stop: () => void; ready: Promise<void> } {
  let stopped = false;
  const unlisteners: (() => void)[] = [];
  const ready = Promise.all(
    SHELL_DRAG_TYPES.map((type) =>
      listen<ShellDragPayload>(`vorn://drag-${type}`, (event) => {
        if (!stopped) handler(type, event.payload ?? {});
      }).then((unlisten) => {
        if (stopped) unlisten();
        else unlisteners.push(unlisten);
      }),
    ),
  ).then(() => undefined);
  return {
    stop: () => {
      stopped = true;
      for (const unlisten of unlisteners.splice(0)) unlisten();
    },
    ready,
  };
}

/** Appends the sources dropped on the window, for as long as the calling screen is mounted. */
export function useShellDragDrop(onEntries: (entries: ConvertSourceEntry[]) => void, enabled = true): void {
  const latest = useRef(onEntries);
  latest.current = onEntries;
  useEffect(() => {
    if (!enabled || !isDesktopRuntime()) return;
    let active = true;
    const subscription = listenShellDrag((type, payload) => {
      if (type !== "drop" || !active) return;
      const paths = (payload.paths ?? []).filter((p) => typeof p === "string" && p.length > 0);
      if (paths.length === 0) return;
      void resolveDroppedPathKinds(paths).then((entries) => {
        if (active && entries.length > 0) latest.current(entries);
      });
    });
    subscription.ready.catch((error) => console.warn("[convert] window drops are unavailable", error));
    return () => {
      active = false;
      subscription.stop();
    };
  }, [enabled]);
}

/** True while files dragged over the window hover the element (the window's enter/over/leave events). */
function useShellDragHover(ref: React.RefObject<HTMLElement | null>): boolean {
  const [hover, setHover] = useState(false);
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    const subscription = listenShellDrag((type, payload) => {
      const el = ref.current;
      if (!el || type === "leave" || type === "drop" || !payload.position) {
        setHover(false);
        return;
      }
      const rect = el.getBoundingClientRect();
      const { x, y } = payload.position;
      setHover(x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom);
    });
    subscription.ready.catch(() => undefined);
    return () => subscription.stop();
  }, [ref]);
  return hover;
}

export function fileAccepted(file: { name: string; type?: string }, accepted: readonly string[]): boolean {
  if (accepted.length === 0) return true;
  const name = file.name.toLowerCase();
  const type = file.type ?? "";
  return accepted.some((entry) => {
    const needle = entry.replace("*", "");
    return (needle !== "" && type.includes(needle)) || name.endsWith(needle.toLowerCase());
  });
}

export function acceptFiles<F extends { name: string; type?: string }>(files: readonly F[], accepted: readonly string[], maxFiles?: number): F[] {
  const ok = files.filter((f) => fileAccepted(f, accepted));
  return maxFiles === undefined ? ok : ok.slice(0, Math.max(0, maxFiles));
}

export interface FileDropZoneProps {
  acceptedFileTypes?: string[];
  maxFiles?: number;
  onFilesSelected?: (files: File[]) => void;
  onDropDataTransfer?: (transfer: DataTransfer) => void;
  onOpen?: () => void;
  files?: { name: string; sizeLabel?: string }[];
  onRemoveFile?: (index: number) => void;
  dropLabel?: string;
  helperText?: ReactNode;
  hideSelectButton?: boolean;
  actions?: ReactNode;
  variant?: "default" | "compact" | "content";
  className?: string;
  style?: CSSProperties;
}

const COLLAPSED_FILES = 5;

/** The drag over the card: entered and left per nested element, so a count says when it is really gone. */
function useDragOver(deliver: (transfer: DataTransfer) => void) {
  const depth = useRef(0);
  const [dragging, setDragging] = useState(false);
  return {
    dragging,
    handlers: {
      onDragEnter: (event: DragEvent) => {
        event.preventDefault();
        depth.current += 1;
        setDragging(true);
      },
      onDragOver: (event: DragEvent) => {
        event.preventDefault();
        event.dataTransfer.dropEffect = "copy";
      },
      onDragLeave: () => {
        depth.current = Math.max(0, depth.current - 1);
        if (depth.current === 0) setDragging(false);
      },
      onDrop: (event: DragEvent) => {
        event.preventDefault();
        depth.current = 0;
        setDragging(false);
        deliver(event.dataTransfer);
      },
    },
  };
}

/** Under the label when the caller gives no helper: the accepted types (a toggle listing them) and the limit. */
function FormatsHelper({ acceptedFileTypes, limit }: { acceptedFileTypes: string[]; limit: number | null }) {
  const t = useT();
  const [formatsOpen, setFormatsOpen] = useState(false);
  if (acceptedFileTypes.length === 0) return <>{limit !== null ? t("drop.allTypesMax", { n: formatCount(limit) }) : t("drop.allTypes")}</>;
  return (
    <span className="file-drop-zone__formats">
      <button type="button" className="file-drop-zone__formats-toggle" aria-expanded={formatsOpen} onClick={() => setFormatsOpen((v) => !v)}>
        {t("sources.supportedFormats", { count: acceptedFileTypes.length, n: formatCount(acceptedFileTypes.length) })}
        <ChevronDownIcon aria-hidden="true" />
      </button>
      {formatsOpen ? (
        <span className="file-drop-zone__format-badges">
          {acceptedFileTypes.map((type) => (
            <Badge key={type} variant="outline" size="sm">
              {type.replace(/^\./, "").toUpperCase()}
            </Badge>
          ))}
        </span>
      ) : null}
      {limit !== null ? <span> {t("drop.upTo", { n: formatCount(limit) })}</span> : null}
    </span>
  );
}

const stopPropagation = (event: React.SyntheticEvent) => event.stopPropagation();

/** The files already chosen: the first few, and the rest on demand. */
function SelectedFiles({ files, onRemoveFile }: { files: { name: string; sizeLabel?: string }[]; onRemoveFile?: (index: number) => void }) {
  const t = useT();
  const [listOpen, setListOpen] = useState(false);
  useEffect(() => {
    if (files.length === 0) setListOpen(false);
  }, [files.length]);
  if (files.length === 0) return null;
  const shownFiles = listOpen ? files : files.slice(0, COLLAPSED_FILES);
  return (
    <div className="file-drop-zone__files" onClick={stopPropagation} onKeyDown={stopPropagation}>
      <button type="button" className="file-drop-zone__files-header" aria-expanded={listOpen} onClick={() => setListOpen((v) => !v)}>
        {formatCount(files.length)} file{files.length === 1 ? "" : "s"} selected
        <span className="sr-only">{listOpen ? t("drop.hideSelected") : t("drop.showSelected")}</span>
      </button>
      <ul>
        {shownFiles.map((file, index) => (
          <li key={`${file.name}-${index}`} className="file-drop-zone__file">
            <FileIcon aria-hidden="true" />
            <span className="file-drop-zone__file-name">{file.name}</span>
            {file.sizeLabel ? <span className="file-drop-zone__file-size">{file.sizeLabel}</span> : null}
            {onRemoveFile ? (
              <Button variant="ghost" size="icon-xs" aria-label={t("sources.remove", { name: file.name })} onClick={() => onRemoveFile(index)}>
                <XIcon />
              </Button>
            ) : null}
          </li>
        ))}
      </ul>
      {!listOpen && files.length > COLLAPSED_FILES ? (
        <Button variant="link" size="sm" onClick={() => setListOpen(true)}>
          Show {formatCount(files.length - COLLAPSED_FILES)} more file{files.length - COLLAPSED_FILES === 1 ? "" : "s"}...
        </Button>
      ) : null}
    </div>
  );
}

export function FileDropZone({
  acceptedFileTypes = [],
  maxFiles,
  onFilesSelected,
  onDropDataTransfer,
  onOpen,
  files = [],
  onRemoveFile,
  dropLabel,
  helperText,
  hideSelectButton = false,
  actions,
  variant = "default",
  className,
  style,
}: FileDropZoneProps) {
  const t = useT();
  const cardRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const shellHover = useShellDragHover(cardRef);
  const several = maxFiles === undefined || maxFiles > 1;
  const compact = variant === "compact";
  const { dragging, handlers } = useDragOver((transfer) => {
    if (onDropDataTransfer) onDropDataTransfer(transfer);
    else onFilesSelected?.(acceptFiles(Array.from(transfer.files), acceptedFileTypes, maxFiles));
  });
  const open = () => {
    if (onOpen) onOpen();
    else inputRef.current?.click();
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      open();
    }
  };
  const ownHelper = helperText !== undefined || onOpen !== undefined || onDropDataTransfer !== undefined;
  const limit = maxFiles !== undefined && maxFiles > 1 && !ownHelper ? maxFiles : null;
  const helper: ReactNode = !compact && helperText === undefined ? <FormatsHelper acceptedFileTypes={acceptedFileTypes} limit={limit} /> : helperText;
  const label = dropLabel ?? (several ? t("drop.files") : t("drop.file"));

  return (
    <div
      ref={cardRef}
      data-slot="file-drop-zone"
      data-variant={variant}
      data-dragging={dragging || shellHover ? "true" : undefined}
      // A card with buttons of its own is a labelled group around them (a button may not hold buttons);
      // without them the whole card opens the chooser.
      role={actions ? "group" : "button"}
      tabIndex={actions ? undefined : 0}
      aria-label={label}
      className={mergeClassNames("file-drop-zone", `file-drop-zone--${variant}`, (dragging || shellHover) && "file-drop-zone--dragging", className)}
      style={style}
      onClick={actions ? undefined : open}
      onKeyDown={actions ? undefined : onKeyDown}
      {...handlers}
    >
      <input
        ref={inputRef}
        type="file"
        hidden
        multiple={maxFiles !== 1}
        accept={acceptedFileTypes.join(",") || undefined}
        onClick={stopPropagation}
        onChange={(event) => {
          const picked = Array.from(event.target.files ?? []);
          event.target.value = "";
          onFilesSelected?.(acceptFiles(picked, acceptedFileTypes, maxFiles));
        }}
      />
      <UploadIcon className="file-drop-zone__icon" aria-hidden="true" />
      <div className="file-drop-zone__text">
        <p className="file-drop-zone__label">{label}</p>
        {helper !== undefined && helper !== null ? <div className={compact ? "file-drop-zone__helper file-drop-zone__helper--small" : "file-drop-zone__helper"}>{helper}</div> : null}
      </div>
      {!compact && !hideSelectButton ? (
        <Button variant="outline" onClick={(e) => { e.stopPropagation(); open(); }}>
          {several ? t("drop.selectFiles") : t("drop.selectFile")}
        </Button>
      ) : null}
      {actions ? (
        <div className="file-drop-zone__actions" onClick={stopPropagation} onKeyDown={stopPropagation}>
          {actions}
        </div>
      ) : null}
      <SelectedFiles files={files} onRemoveFile={onRemoveFile} />
    </div>
  );
}
