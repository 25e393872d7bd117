// The blocking overlay of a running folder scan, with its counts and "Cancel scan".
import { useCallback } from "react";
import { mediaPlayerState } from "../flows/app-flows";
import { useFlowKey } from "../flows/flow-store";
import { useFlowStore } from "../modules/flow-table";
import { useT } from "../services/i18n-provider";
import { useBlockingThrobberWhile } from "../wizard/throbber";
import { SCAN_KEYS } from "./folder-scan";

export function MediaScanThrobber() {
  const t = useT();
  const store = useFlowStore("media.player");
  const state = mediaPlayerState(store);
  const [status] = useFlowKey(state, SCAN_KEYS.status);
  const [cancelRequested, setCancelRequested] = useFlowKey(state, SCAN_KEYS.cancelRequested);
  const [folders] = useFlowKey(state, SCAN_KEYS.foldersVisited);
  const [files] = useFlowKey(state, SCAN_KEYS.filesFound);
  const scanning = status === "scanning";
  const cancel = useCallback(() => {
    if (mediaPlayerState(store).get(SCAN_KEYS.status) === "scanning") setCancelRequested(true);
  }, [store, setCancelRequested]);
  useBlockingThrobberWhile(scanning, {
    blockWindow: true,
    message: cancelRequested ? t("player.scan.stopping") : t("player.scan.scanning"),
    detail:
      folders > 0
        ? `${t("player.scan.folders", { count: folders, n: folders.toLocaleString() })} · ${t("player.scan.files", { count: files, n: files.toLocaleString() })}`
        : t("player.scan.looking"),
    actionLabel: cancelRequested ? t("player.scan.cancelling") : t("player.scan.cancel"),
    actionDisabled: cancelRequested,
    onAction: cancel,
  });
  return null;
}
