// The convert flow's setup: the input formats chosen, the sources and the files their folders hold, the
// files left out, and the output folder.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useFlowKey } from "../../flows/flow-store";
import { firstSourceFolder, mergeSourceEntries, normalizeFolderKey, selectionSummary } from "../../services/paths";
import { useShellDragDrop } from "../drop-zone";
import { exclusionKey, lookupByFolder, type ConvertMode, type ConvertSourceEntry, type FolderScanProgress, type FolderScanStatus } from "../records";
import { inputFilesFilter, pickOutputFolder, pickSourceFiles, pickSourceFolder, splitByFormat } from "../sources";
import { defaultOtherExtensions, engineInputFormats, extensionsOf, hasExtension, selectionExtensions, type ConvertFlowContext } from "./flow-schema";

/** The input formats a folder scan takes, kept to the defaults in simple mode. */
export function useFormatSelection({ state, config, defaults }: ConvertFlowContext, mode: ConvertMode) {
  const [searchFormats, setSearchFormats] = useFlowKey(state, "searchFormats");
  const [otherInputExtensions, setOtherInputExtensions] = useFlowKey(state, "otherInputExtensions");

  // Simple mode offers no input-format filter, so it scans for the default formats.
  useEffect(() => {
    if (mode !== "simple") return;
    if (searchFormats.join() !== defaults.searchFormats.join()) setSearchFormats(defaults.searchFormats);
    if (otherInputExtensions.join() !== defaults.otherInputExtensions.join()) setOtherInputExtensions(defaults.otherInputExtensions);
  }, [mode, searchFormats, setSearchFormats, otherInputExtensions, setOtherInputExtensions, defaults]);

  // Once, when the wizard opens: a stored selection that names the additional group takes its
  // extensions one by one, and a wizard left with no output format takes the module's first ones.
  useEffect(() => {
    const group = config.additionalFormatsGroup;
    const formats = state.get("searchFormats");
    if (group && formats.includes(group)) {
      state.setMany({
        searchFormats: formats.filter((f) => f !== group),
        ...(state.get("otherInputExtensions").length === 0 ? { otherInputExtensions: defaultOtherExtensions(config) } : {}),
      });
    }
    if (config.defaultOutputFormats?.length && state.get("outputFormats").length === 0) state.set("outputFormats", [...config.defaultOutputFormats]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state]);

  return { searchFormats, setSearchFormats, otherInputExtensions, setOtherInputExtensions };
}

/** How often a pending folder scan's estimate and elapsed time move on. */
export const SCAN_CLOCK_MS = 250;

/** The folders among the sources, each scanned once for files of the chosen formats, and the files found. */
export function useFolderScans({ state, engine, config }: ConvertFlowContext, searchFormats: readonly string[], otherInputExtensions: readonly string[]) {
  const [sourceEntries] = useFlowKey(state, "sourceEntries");
  const [folderScans, setFolderScans] = useFlowKey(state, "folderScans");
  const [discovered, setDiscovered] = useState<Record<string, string[]>>({});
  const [live, setLive] = useState<FolderScanProgress | null>(null);
  const [scanStartedAt, setScanStartedAt] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());

  // Other input formats mean other files in the folders: every folder is scanned again.
  const selectionKey = `${searchFormats.join()}|${otherInputExtensions.join()}`;
  const scannedFormats = useRef(selectionKey);
  useEffect(() => {
    if (scannedFormats.current === selectionKey) return;
    scannedFormats.current = selectionKey;
    setFolderScans({});
    setDiscovered({});
  }, [selectionKey, setFolderScans]);

  // Folder scans: every folder source without a scan entry is scanned once.
  const scanning = useRef(new Set<string>());
  // The store keeps a folder's scan entry, but the files it found live with this screen: a screen that
  // takes over the sources (another operation of the same store, or the page opened again) scans a
  // folder it has no files of again, rather than plan without them.
  useEffect(() => {
    const unlisted = sourceEntries.filter(
      (e) => e.kind === "folder" && lookupByFolder(folderScans, e.path)?.state === "ready" && !lookupByFolder(discovered, e.path) && !scanning.current.has(e.path),
    );
    if (unlisted.length === 0) return;
    const again = new Set(unlisted.map((e) => normalizeFolderKey(e.path)));
    setFolderScans((m) => Object.fromEntries(Object.entries(m).filter(([folder]) => !again.has(normalizeFolderKey(folder)))));
  }, [sourceEntries, folderScans, discovered, setFolderScans]);
  useEffect(() => {
    const toScan = sourceEntries.filter((e) => e.kind === "folder" && !lookupByFolder(folderScans, e.path) && !scanning.current.has(e.path)).map((e) => e.path);
    if (toScan.length === 0) return;
    toScan.forEach((f) => scanning.current.add(f));
    setScanStartedAt((s) => s ?? Date.now());
    const chosen = state.get("searchFormats");
    const other = state.get("otherInputExtensions");
    void engine
      .scan({ folders: toScan, extensions: selectionExtensions(config, chosen, other), formats: engineInputFormats(config, chosen, other) })
      .then((answer) => {
        const scans: Record<string, FolderScanStatus> = {};
        const found: Record<string, string[]> = {};
        for (const folder of toScan) {
          const r = answer[folder];
          if (r?.files) {
            scans[folder] = { state: "ready", count: r.files.length };
            found[folder] = r.files;
          } else scans[folder] = { state: "error", message: r?.error ?? "The folder could not be read." };
        }
        setFolderScans((m) => ({ ...m, ...scans }));
        setDiscovered((m) => ({ ...m, ...found }));
      })
      .catch((error: unknown) => {
        const message = error instanceof Error ? error.message : String(error);
        setFolderScans((m) => ({ ...m, ...Object.fromEntries(toScan.map((f) => [f, { state: "error" as const, message }])) }));
      })
      .finally(() => toScan.forEach((f) => scanning.current.delete(f)));
  }, [sourceEntries, folderScans, engine, setFolderScans, state, config]);

  const folderPaths = useMemo(() => sourceEntries.filter((e) => e.kind === "folder").map((e) => e.path), [sourceEntries]);
  const scanPending = folderPaths.some((f) => (lookupByFolder(folderScans, f)?.state ?? "pending") === "pending");
  useEffect(() => {
    if (!scanPending) {
      setScanStartedAt(null);
      setLive(null);
      return;
    }
    // The clock moves the scan's estimate and its elapsed seconds: four times a second is as smooth as
    // the eye tells, where every frame drew the whole wizard again for sub-pixel moves of the gauge.
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), SCAN_CLOCK_MS);
    return () => window.clearInterval(timer);
  }, [scanPending]);
  const elapsedMs = scanStartedAt === null ? undefined : now - scanStartedAt;

  return { folderScans, discovered, setDiscovered, live, setLive, folderPaths, scanPending, elapsedMs };
}

/**
 * The sources and the output folder: the files the batch takes (ticked, of a chosen format), the
 * sources added (picked, dropped or handed over) and removed, and the pickers.
 */
export function useConvertSources(ctx: ConvertFlowContext, searchFormats: readonly string[], otherInputExtensions: readonly string[], discovered: Record<string, string[]>) {
  const { state, config, defaults } = ctx;
  const [sourceEntries] = useFlowKey(state, "sourceEntries");
  const [folderScans] = useFlowKey(state, "folderScans");
  const [excluded, setExcluded] = useFlowKey(state, "excludedSourceFilePaths");
  const [, setSourcePickerNote] = useFlowKey(state, "sourcePickerNote");
  const [, setOutputPickerNote] = useFlowKey(state, "outputPickerNote");
  const [refusedInputs] = useFlowKey(state, "refusedInputs");

  const excludedSet = useMemo(() => new Set(excluded), [excluded]);
  const isIncluded = useCallback((path: string) => !excludedSet.has(exclusionKey(path)), [excludedSet]);
  const setIncluded = useCallback(
    (paths: string[], included: boolean) =>
      setExcluded((list) => {
        const keys = new Set(list);
        for (const p of paths) {
          if (included) keys.delete(exclusionKey(p));
          else keys.add(exclusionKey(p));
        }
        return [...keys];
      }),
    [setExcluded],
  );

  const selected = useMemo(() => selectionExtensions(config, searchFormats, otherInputExtensions), [config, searchFormats, otherInputExtensions]);
  const inputFiles = useMemo(() => {
    const files: { path: string; root?: string }[] = [];
    for (const entry of sourceEntries) {
      if (entry.kind === "file") {
        if (isIncluded(entry.path) && hasExtension(entry.path, selected)) files.push({ path: entry.path });
      } else for (const f of lookupByFolder(discovered, entry.path) ?? []) if (isIncluded(f)) files.push({ path: f, root: entry.path });
    }
    return files;
  }, [sourceEntries, discovered, isIncluded, selected]);
  // A file listed twice (in a folder and in its subfolder, or added also on its own) is converted once:
  // the counts the user sees say so before the engine drops the second.
  const distinctInputCount = useMemo(() => new Set(inputFiles.map((f) => f.path)).size, [inputFiles]);
  const excludedPaths = useMemo(() => Object.values(discovered).flat().filter((p) => !isIncluded(p)), [discovered, isIncluded]);

  // A format no longer chosen takes its listed files out of the sources (the batch would leave them
  // out unseen); the source step names them as not added.
  const selectedKey = selected.join();
  const listedWith = useRef(selectedKey);
  useEffect(() => {
    if (listedWith.current === selectedKey) return;
    listedWith.current = selectedKey;
    const entries = state.get("sourceEntries");
    const dropped = entries.filter((e) => e.kind === "file" && !hasExtension(e.path, selected));
    if (dropped.length === 0) return;
    const next = entries.filter((e) => !dropped.includes(e));
    state.setMany({ sourceEntries: next, refusedInputs: dropped.map((e) => e.path), sourcePickerNote: next.length ? selectionSummary(next) : defaults.sourcePickerNote });
  }, [selectedKey, selected, state, defaults]);

  // Files of other formats are not added; the source step names them.
  const moduleExtensions = useMemo(() => extensionsOf(config, Object.keys(config.inputFormats)), [config]);
  const appendSources = useCallback(
    (added: ConvertSourceEntry[], options: { handedOver?: boolean } = {}) => {
      if (added.length === 0) return;
      const { kept: known, refused } = splitByFormat(added, moduleExtensions);
      // A file of a format not chosen is not added (the batch would leave it out); the source step names
      // it with the files the converter refuses. Files handed over by another screen are taken as they are.
      const chosen = selectionExtensions(config, state.get("searchFormats"), state.get("otherInputExtensions"));
      const unchosen = options.handedOver ? [] : known.filter((e) => e.kind === "file" && !hasExtension(e.path, chosen)).map((e) => e.path);
      const kept = known.filter((e) => e.kind !== "file" || !unchosen.includes(e.path));
      const notAdded = [...refused, ...unchosen];
      if (kept.length === 0) {
        // Files of a format left out until it is chosen (MIDI) get the module's note of why.
        const offByDefault = extensionsOf(config, (config.inputFormatsOffByDefault ?? []).filter((f) => !state.get("searchFormats").includes(f)));
        const note = unchosen.some((p) => hasExtension(p, offByDefault)) ? config.texts.unchosenFormatNote : undefined;
        return state.setMany({ refusedInputs: notAdded, ...(note ? { sourcePickerNote: note } : {}) });
      }
      const merged = mergeSourceEntries(state.get("sourceEntries"), kept) as ConvertSourceEntry[];
      // A blank save folder becomes the first source's folder (else the module's default folder).
      const fill = !options.handedOver && config.defaultOutputFolder && !state.get("outputPath").trim();
      const output = fill ? (firstSourceFolder(merged) ?? config.defaultOutputFolder?.()?.trim() ?? "") : "";
      state.setMany({ sourceEntries: merged, sourcePickerNote: selectionSummary(merged), refusedInputs: notAdded, ...(fill ? { outputPath: output, outputPickerNote: "" } : {}) });
    },
    [state, moduleExtensions, config],
  );
  useShellDragDrop(appendSources);

  const removeSource = (index: number) => {
    const removed = sourceEntries[index];
    const next = sourceEntries.filter((_, i) => i !== index);
    const scans = { ...folderScans };
    if (removed?.kind === "folder") delete scans[removed.path];
    // The files unticked in a removed folder (or a removed file's own mark) go with it.
    const key = removed ? exclusionKey(removed.path).replace(/\/+$/, "") : "";
    const kept = excluded.filter((k) => (removed?.kind === "folder" ? !k.startsWith(`${key}/`) : k !== key));
    state.setMany({ sourceEntries: next, sourcePickerNote: next.length ? selectionSummary(next) : defaults.sourcePickerNote, folderScans: scans, excludedSourceFilePaths: kept });
  };

  /** Picks the output folder; answers the folder picked, or null. */
  async function chooseOutput(): Promise<string | null> {
    try {
      const picked = await pickOutputFolder({ memoryKey: `${config.memoryKey}.output-folder` });
      if (picked.path) {
        state.setMany({ outputPath: picked.path, outputPickerNote: picked.note });
        config.onOutputFolderPicked?.(picked.path);
      }
      return picked.path || null;
    } catch {
      setOutputPickerNote("Could not open the folder picker. Try again, or type the folder.");
      return null;
    }
  }
  // The picker offers the formats chosen: all of them at once, then each group on its own.
  const pickerFilters = useMemo(() => {
    const group = config.additionalFormatsGroup;
    const groups = Object.keys(config.inputFormats)
      .filter((f) => f !== group && searchFormats.includes(f))
      .map((f) => ({ name: config.inputFormatLabels?.[f] ?? f, extensions: config.inputFormats[f] ?? [] }));
    if (group && otherInputExtensions.length > 0) groups.push({ name: config.inputFormatLabels?.[group] ?? group, extensions: otherInputExtensions });
    return inputFilesFilter(selected, groups);
  }, [config, searchFormats, otherInputExtensions, selected]);
  const pickFiles = () =>
    void pickSourceFiles({ memoryKey: `${config.memoryKey}.source-files`, filters: pickerFilters, ...(config.texts.pickFilesTitle ? { title: config.texts.pickFilesTitle } : {}) })
      .then(appendSources)
      .catch(() => setSourcePickerNote("Could not open the file picker. Try again, or drag files into the window."));
  const pickFolder = () =>
    void pickSourceFolder({ memoryKey: `${config.memoryKey}.source-folder` })
      .then(appendSources)
      .catch(() => setSourcePickerNote("Could not open the folder picker. Try again, or drag a folder into the window."));

  return { isIncluded, setIncluded, inputFiles, distinctInputCount, excludedPaths, refusedInputs, appendSources, removeSource, chooseOutput, pickFiles, pickFolder };
}
