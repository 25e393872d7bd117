// How files reach the library: picked files, a folder scan handed over when it ends, and the page's
// notice line that says what came of it. Transport streams kept from an earlier visit are checked again.
import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { mediaPlayerState } from "../flows/app-flows";
import type { FlowStore } from "../flows/flow-store";
import { convertFileSrc } from "../host/core";
import { readDir, readFileHead } from "../host/plugins";
import type { Translator } from "../services/i18n";
import { openPathDialog } from "../services/native";
import { SCAN_KEYS, runFolderScan, type ScanFileSystem, type ScanStatus } from "./folder-scan";
import { addRecognised, removeFromLibrary, type PlayerLists, type Recognised } from "./library";
import { AUDIO_EXTENSIONS, IMAGE_EXTENSIONS, SNIFFED_VIDEO_EXTENSIONS, VIDEO_EXTENSIONS, detectMediaKind, extensionOf, isSniffedVideoExtension, mediaKindOf, sniffMpegTransportStream } from "./media-kinds";

const readHead = (path: string, length: number) => readFileHead(path, length);
const scanFs: ScanFileSystem = { readDir, readHead };
const assetSrc = (path: string) => convertFileSrc(path, "asset");

export function useLibraryIntake(store: FlowStore, scanStatus: ScanStatus, lists: PlayerLists, setLists: Dispatch<SetStateAction<PlayerLists>>, t: Translator) {
  const [openPicker, setOpenPicker] = useState<"files" | "folder" | null>(null);
  const [notice, setNotice] = useState("");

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
    const found = mediaPlayerState(store).get(SCAN_KEYS.foundPaths);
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

  return { openPicker, notice, setNotice, pickFiles, pickFolder, busy: openPicker !== null || scanStatus === "scanning" };
}
