// The history of tag writes, and reverting one of them.
import { useCallback } from "react";
import { pathBaseName } from "../../../services/paths";
import { historyWrites } from "./tag-types";
import type { MetadataState } from "./use-metadata-state";

export function useTagHistory(s: MetadataState) {
  const { t, client, history, setHistory, fail, setError, setErrorMessage, setMessage } = s;

  const refreshHistory = useCallback(async () => {
    setErrorMessage(null);
    if (!client) { setError(t("audio.tagTools.desktopOnly")); return; }
    try { setHistory((await client.listHistory({ limit: 200 })).entries ?? []); } catch (error) { fail(error); }
  }, [client, fail, setError, setErrorMessage, setHistory, t]);

  const revert = useCallback(async (entryId: string) => {
    setErrorMessage(null);
    if (!client) { setError(t("audio.tagTools.desktopOnly")); return; }
    try {
      const answer = await client.revertHistory({ entryId });
      // The message names the files the write changed, not the entry's id.
      const files = historyWrites(history).find((w) => w.id === entryId)?.files ?? [];
      if (answer.status === "completed")
        setMessage(files.length === 1 ? t("audio.tagFlow.revertedFile", { name: pathBaseName(files[0]) })
          : files.length > 1 ? t("audio.tagFlow.revertedFiles", { n: files.length.toLocaleString("en-US") }) : t("audio.tagFlow.revertedDone"));
      else setError(t("audio.tagFlow.revertFailed", { detail: answer.detail ?? "" }));
      // The revert is a write of its own in the history.
      setHistory((await client.listHistory({ limit: 200 })).entries ?? []);
    } catch (error) { fail(error); }
  }, [client, fail, history, setError, setErrorMessage, setHistory, setMessage, t]);

  return { refreshHistory, revert };
}
