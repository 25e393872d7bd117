// The source step: add files and folders, see each folder's scan, open a scanned folder and untick
// single files in it.
import { ChevronRightIcon, FileIcon, FolderIcon, RotateCcwIcon, XIcon } from "lucide-react";
import { Children, Fragment, isValidElement, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Badge } from "../kit/badge";
import { Button } from "../kit/button";
import { Card } from "../kit/card";
import { Spinner } from "../kit/controls";
import { Input } from "../kit/input";
import { relativeDisplayPath } from "../kit/path-display";
import { formatCount, mergeClassNames } from "../kit/utils";
import { useT } from "../services/i18n-provider";
import { BrandTitle, PathLink } from "../kit/page-components";
import { FileDropZone } from "./drop-zone";
import { lookupByFolder, type ConvertSourceEntry, type FolderScanStatus } from "./records";
import { WindowedList } from "./windowed-list";

export const SOURCE_WINDOWING_THRESHOLD = 200;
export const FOLDER_FILES_WINDOWING_THRESHOLD = 150;
export const AUTO_OPEN_FOLDER_LIMIT = 500;

export interface SetupSourceStepProps {
  title: string;
  hideHero?: boolean;
  headerAction?: ReactNode;
  acceptedFileTypes: string[];
  acceptedFormatsHelper?: ReactNode;
  sourceEntries: readonly ConvertSourceEntry[];
  sourcePickerNote: string;
  /** Why some chosen or dropped files were not added. */
  refusedNote?: string;
  removeSourceEntry: (index: number) => void;
  pickSourceFiles: () => void;
  pickSourceFolder: () => void;
  handleSourceDrop?: (transfer: DataTransfer) => void;
  folderScans: Readonly<Record<string, FolderScanStatus>>;
  folderDiscoveredFiles?: Readonly<Record<string, readonly string[]>>;
  isSourceFileIncluded?: (path: string) => boolean;
  setSourceFilesIncluded?: (paths: string[], included: boolean) => void;
  showFolderToolbar?: boolean;
  showFolderSearchInput?: boolean;
  renderFilePlayAction?: (path: string) => ReactNode;
  renderFilePreviewPanel?: (path: string) => ReactNode;
  extras?: ReactNode;
  afterExtras?: ReactNode;
  emptyHelperHint?: string;
}

/** True when the slot holds any element that is not an empty fragment (looking through fragments). */
export function slotHasContent(node: ReactNode): boolean {
  let found = false;
  Children.forEach(node, (child) => {
    if (found || child === null || child === undefined || typeof child === "boolean") return;
    if (isValidElement(child) && child.type === Fragment) {
      if (slotHasContent((child.props as { children?: ReactNode }).children)) found = true;
      return;
    }
    if (child === "") return;
    found = true;
  });
  return found;
}


const always = () => true;
const nothing = () => undefined;

function ScanBadge({ status, discovered, included }: { status: FolderScanStatus | undefined; discovered: number; included: number }) {
  const t = useT();
  if (!status || status.state === "pending") {
    return (
      <Badge variant="outline" size="sm" className="source-scan-badge">
        <Spinner /> {t("sources.scanning")}
      </Badge>
    );
  }
  if (status.state === "error") {
    return (
      <Badge variant="error" size="sm" title={status.message} className="source-scan-badge">
        {t("sources.scanFailed")}
      </Badge>
    );
  }
  const count = status.count ?? discovered;
  if (count === 0) {
    return (
      <Badge variant="warning" size="sm" title={t("sources.noneFound")} className="source-scan-badge">
        {t("sources.fileCount", { count: 0, n: formatCount(0) })}
      </Badge>
    );
  }
  const text = discovered > 0 && included < discovered ? t("sources.someOf", { shown: formatCount(included), n: formatCount(count) }) : t("sources.fileCount", { count, n: formatCount(count) });
  return (
    <Badge variant="secondary" size="sm" className="source-scan-badge">
      {text}
    </Badge>
  );
}

type Visibility = "all" | "included" | "excluded";

function FolderFiles({
  folder,
  files,
  isIncluded,
  setIncluded,
  showToolbar,
  showSearch,
  renderPlay,
}: {
  folder: string;
  files: readonly string[];
  isIncluded: (path: string) => boolean;
  setIncluded: (paths: string[], included: boolean) => void;
  showToolbar: boolean;
  showSearch: boolean;
  renderPlay?: (path: string) => ReactNode;
}) {
  const t = useT();
  const [search, setSearch] = useState("");
  const [visibility, setVisibility] = useState<Visibility>("all");
  const [fullPaths, setFullPaths] = useState(false);
  const needle = search.trim().toLowerCase();
  const shown = useMemo(
    () =>
      files.filter((path) => {
        const included = isIncluded(path);
        if (visibility === "included" && !included) return false;
        if (visibility === "excluded" && included) return false;
        if (!needle) return true;
        return path.toLowerCase().includes(needle) || relativeDisplayPath(folder, path).toLowerCase().includes(needle);
      }),
    [files, isIncluded, visibility, needle, folder],
  );
  const tickedShown = shown.filter(isIncluded);
  const ticked = files.filter(isIncluded).length;
  const numberWidth = `${String(shown.length).length + 1}ch`;
  const row = (index: number) => {
    const path = shown[index];
    const included = isIncluded(path);
    const display = fullPaths ? path : relativeDisplayPath(folder, path);
    return (
      <div className={mergeClassNames("source-folder-file", !included && "source-folder-file--excluded")} title={fullPaths ? undefined : path}>
        <span className="source-folder-file__number" style={{ width: numberWidth }}>
          {formatCount(index + 1)}
        </span>
        <FileIcon aria-hidden="true" className="source-folder-file__icon" />
        <span className="source-folder-file__path ph-no-capture">{display}</span>
        {renderPlay?.(path)}
        <Button
          variant="ghost"
          size="icon-xs"
          title={included ? t("sources.removeFromConversion") : t("sources.restoreToConversion")}
          aria-label={included ? t("sources.remove", { name: display }) : t("sources.restore", { name: display })}
          onClick={() => setIncluded([path], !included)}
        >
          {included ? <XIcon /> : <RotateCcwIcon />}
        </Button>
      </div>
    );
  };
  return (
    <div className="source-folder-files">
      {showToolbar ? (
        <div className="source-folder-toolbar">
          {showSearch ? <Input size="sm" placeholder={t("review.searchFiles")} value={search} onChange={(e) => setSearch(e.target.value)} aria-label={t("review.searchFiles")} /> : null}
          <select title={t("sources.chooseShown")} aria-label={t("sources.showFiles")} value={visibility} onChange={(e) => setVisibility(e.target.value as Visibility)} className="source-folder-toolbar__filter">
            <option value="included">{t("sources.optionSelected")}</option>
            <option value="excluded">{t("sources.optionNotSelected")}</option>
            <option value="all">{t("sources.optionAll")}</option>
          </select>
          <Button variant="outline" size="xs" onClick={() => setFullPaths((v) => !v)}>
            {fullPaths ? t("sources.shortPaths") : t("sources.fullPaths")}
          </Button>
          <span className="source-folder-toolbar__count">
            {t("sources.shownSelected", { shown: formatCount(shown.length), selected: formatCount(ticked) })}
            {ticked < files.length ? ` · ${t("sources.unselected", { n: formatCount(files.length - ticked) })}` : ""}
          </span>
          <Button variant="ghost" size="xs" title={t("sources.selectAllHint")} disabled={shown.length === 0 || tickedShown.length === shown.length} onClick={() => setIncluded(shown.filter((p) => !isIncluded(p)), true)}>
            {t("sources.selectAll")}
          </Button>
          <Button variant="ghost" size="xs" title={t("sources.clearHint")} disabled={shown.length === 0 || tickedShown.length === 0} onClick={() => setIncluded(tickedShown, false)}>
            {t("sources.clear")}
          </Button>
        </div>
      ) : null}
      {shown.length === 0 ? (
        <p className="source-folder-files__empty">{t("sources.noMatch")}</p>
      ) : shown.length > FOLDER_FILES_WINDOWING_THRESHOLD ? (
        <WindowedList count={shown.length} rowHeight={fullPaths ? 44 : 32} overscan={12} renderRow={row} className="source-folder-files__window" style={{ maxHeight: "min(58vh, 36rem)" }} />
      ) : (
        <div role="list">{shown.map((path, index) => <div role="listitem" key={path}>{row(index)}</div>)}</div>
      )}
    </div>
  );
}

/** The source step's heading: large over the empty drop zone, a line beside its action once sources are listed. */
export function SetupSourceHeading({ title, filled, hint, action }: { title?: string; filled: boolean; hint?: ReactNode; action?: ReactNode }) {
  if (!filled) {
    return (
      <div className="setup-source__hero">
        <h1>
          <BrandTitle>{title}</BrandTitle>
        </h1>
        {hint ? <p className="setup-source__hint">{hint}</p> : null}
      </div>
    );
  }
  return (
    <div className="setup-source__header">
      {title !== undefined ? (
        <h2 className="setup-source__title">
          <BrandTitle>{title}</BrandTitle>
        </h2>
      ) : null}
      {action}
    </div>
  );
}

/**
 * The folders whose files are shown: a folder opens by itself when its scan first finds files (a few,
 * or any when the folder toolbar is there to tame many); a list that holds single files opens none.
 */
function useOpenedFolders(sourceEntries: readonly ConvertSourceEntry[], folderDiscoveredFiles: Readonly<Record<string, readonly string[]>>, showFolderToolbar: boolean) {
  const [opened, setOpened] = useState<ReadonlySet<string>>(() => new Set());
  const previousDiscovered = useRef<Record<string, number>>({});
  useEffect(() => {
    const previous = previousDiscovered.current;
    const next: Record<string, number> = {};
    const folders = sourceEntries.filter((e) => e.kind === "folder");
    for (const f of folders) next[f.path] = (lookupByFolder(folderDiscoveredFiles, f.path) ?? []).length;
    previousDiscovered.current = next;
    if (sourceEntries.some((e) => e.kind === "file")) {
      setOpened((current) => (current.size === 0 ? current : new Set()));
      return;
    }
    const toOpen = folders.filter((f) => next[f.path] > 0 && !(previous[f.path] > 0) && (showFolderToolbar || next[f.path] <= AUTO_OPEN_FOLDER_LIMIT));
    if (toOpen.length > 0) setOpened((current) => new Set([...current, ...toOpen.map((f) => f.path)]));
  }, [sourceEntries, folderDiscoveredFiles, showFolderToolbar]);
  const toggle = (path: string) =>
    setOpened((current) => {
      const next = new Set(current);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  return { opened, toggle };
}

/** The drop zone with its two add buttons: large over an empty list, compact above a long one. */
function SourceDrop({ props, compact, helper }: { props: SetupSourceStepProps; compact: boolean; helper: ReactNode }) {
  const t = useT();
  return (
    <FileDropZone
      variant={compact ? "compact" : "default"}
      dropLabel={t("convert.dropFiles")}
      acceptedFileTypes={props.acceptedFileTypes}
      helperText={helper}
      hideSelectButton={true}
      onOpen={props.pickSourceFiles}
      onDropDataTransfer={props.handleSourceDrop}
      className="source-drop-card"
      actions={
        <>
          <Button size={compact ? "sm" : "lg"} onClick={props.pickSourceFiles}>
            {t("convert.addFiles")}
          </Button>
          <Button size={compact ? "sm" : "lg"} variant="outline" onClick={props.pickSourceFolder}>
            {t("convert.addFolder")}
          </Button>
        </>
      }
    />
  );
}

function RefusedNote({ note }: { note: ReactNode }) {
  return note ? (
    <p role="status" className="setup-source__refused">
      {note}
    </p>
  ) : null;
}

interface SourceRowProps {
  props: SetupSourceStepProps;
  entry: ConvertSourceEntry;
  index: number;
  inWindow: boolean;
  stripe: string;
}

function SourceFileRow({ props, entry, index, inWindow, stripe }: SourceRowProps) {
  const t = useT();
  return (
    <div className={mergeClassNames("source-row source-row--file", stripe)} data-source-path={entry.path}>
      <div className="source-row__line">
        <FileIcon aria-hidden="true" className="source-row__icon" />
        <PathLink path={entry.path} className="source-row__name">
          {entry.displayName}
        </PathLink>
        {props.renderFilePlayAction?.(entry.path)}
        <Button variant="ghost" size="icon-xs" aria-label={t("sources.remove", { name: entry.displayName })} onClick={() => props.removeSourceEntry(index)}>
          <XIcon />
        </Button>
      </div>
      {!inWindow ? props.renderFilePreviewPanel?.(entry.path) : null}
    </div>
  );
}

function SourceFolderRow({ props, entry, index, inWindow, stripe, files, opened, toggle }: SourceRowProps & { files: readonly string[]; opened: ReadonlySet<string>; toggle: (path: string) => void }) {
  const t = useT();
  const isIncluded = props.isSourceFileIncluded ?? always;
  const isOpen = !inWindow && opened.has(entry.path) && files.length > 0;
  const included = files.length > 0 ? files.filter(isIncluded).length : 0;
  return (
    <div className={mergeClassNames("source-row source-row--folder", stripe)} data-source-path={entry.path}>
      <div className="source-row__line">
        <Button
          variant="ghost"
          size="icon-xs"
          aria-expanded={isOpen}
          aria-label={isOpen ? t("sources.hideFilesIn", { name: entry.displayName }) : t("sources.showFilesIn", { name: entry.displayName })}
          title={entry.path}
          disabled={files.length === 0}
          onClick={() => toggle(entry.path)}
        >
          <ChevronRightIcon className={mergeClassNames("source-row__chevron", isOpen && "source-row__chevron--open")} />
        </Button>
        <FolderIcon aria-hidden="true" className="source-row__icon" />
        <span className="source-row__name ph-no-capture">{entry.displayName}</span>
        <Badge variant="outline" size="sm">
          {t("sources.folderBadge")}
        </Badge>
        <ScanBadge status={lookupByFolder(props.folderScans, entry.path)} discovered={files.length} included={included} />
        <Button variant="ghost" size="icon-xs" aria-label={t("sources.remove", { name: entry.displayName })} onClick={() => props.removeSourceEntry(index)}>
          <XIcon />
        </Button>
      </div>
      {isOpen ? (
        <FolderFiles
          folder={entry.path}
          files={files}
          isIncluded={isIncluded}
          setIncluded={props.setSourceFilesIncluded ?? nothing}
          showToolbar={props.showFolderToolbar ?? false}
          showSearch={props.showFolderSearchInput ?? false}
          renderPlay={props.renderFilePlayAction}
        />
      ) : null}
    </div>
  );
}

/** No sources yet: the heading, the large drop zone, and what the module puts below. */
function EmptySourceStep({ props }: { props: SetupSourceStepProps }) {
  const bottom = slotHasContent(props.extras) || slotHasContent(props.afterExtras);
  return (
    <div className="setup-source setup-source--empty">
      {!props.hideHero ? <SetupSourceHeading title={props.title} filled={false} hint={props.emptyHelperHint} /> : null}
      <SourceDrop props={props} compact={false} helper={props.acceptedFormatsHelper} />
      <RefusedNote note={props.refusedNote} />
      {bottom ? (
        <div className="setup-source__bottom">
          {props.extras}
          {props.afterExtras}
        </div>
      ) : null}
    </div>
  );
}

export function SetupSourceStep(props: SetupSourceStepProps) {
  const t = useT();
  const { title, hideHero = false, headerAction, acceptedFormatsHelper, sourceEntries, sourcePickerNote, folderDiscoveredFiles = {}, showFolderToolbar = false, extras } = props;
  const { opened, toggle } = useOpenedFolders(sourceEntries, folderDiscoveredFiles, showFolderToolbar);
  const discoveredOf = (folder: string) => lookupByFolder(folderDiscoveredFiles, folder) ?? [];
  if (sourceEntries.length === 0) return <EmptySourceStep props={props} />;

  const n = sourceEntries.length;
  const windowed = n > SOURCE_WINDOWING_THRESHOLD;
  const anyOpenWithFiles = sourceEntries.some((e) => e.kind === "folder" && opened.has(e.path) && discoveredOf(e.path).length > 0);
  const expanded = anyOpenWithFiles || n > 10;
  const renderEntry = (entry: ConvertSourceEntry, index: number, inWindow: boolean) => {
    const row = { props, entry, index, inWindow, stripe: index % 2 === 1 ? "source-row--odd" : "source-row--even" };
    return entry.kind === "file" ? <SourceFileRow {...row} /> : <SourceFolderRow {...row} files={discoveredOf(entry.path)} opened={opened} toggle={toggle} />;
  };

  return (
    <div className={mergeClassNames("setup-source setup-source--filled", expanded && "setup-source--expanded")}>
      {!hideHero || headerAction ? <SetupSourceHeading title={hideHero ? undefined : title} filled action={headerAction} /> : null}
      {/* Never shrunk by zoom above a list of sources: that drew its buttons and words too small to read. */}
      <SourceDrop props={props} compact={expanded} helper={sourcePickerNote || acceptedFormatsHelper} />
      <RefusedNote note={props.refusedNote} />
      <Card className="source-list-card" style={expanded ? { minHeight: "clamp(10rem, 32vh, 24rem)" } : undefined}>
        {windowed ? (
          <WindowedList
            count={n}
            rowHeight={32}
            overscan={10}
            label={t("sources.list")}
            renderRow={(index) => renderEntry(sourceEntries[index], index, true)}
            style={{ maxHeight: "min(58vh, 36rem)" }}
          />
        ) : (
          <div role="list" aria-label={t("sources.list")} className="source-list">
            {sourceEntries.map((entry, index) => (
              <div role="listitem" key={`${entry.kind}:${entry.path}:${index}`}>
                {renderEntry(entry, index, false)}
              </div>
            ))}
          </div>
        )}
      </Card>
      {slotHasContent(extras) ? <div className="setup-source__extras">{extras}</div> : null}
    </div>
  );
}
