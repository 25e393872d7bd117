// The disc-rip wizard's run: the output review, then the rip of the CD or the DVD's titles with its row in
// the Jobs history, cancelling it, starting over, and the output folder.
import { useCallback } from "react";
import { runHistory } from "../../../flows/run-history";
import { DESKTOP_ONLY_MESSAGE } from "../../../services/errors";
import { useT } from "../../../services/i18n-provider";
import { openFolderInNative, openPathDialog } from "../../../services/native";
import type { DvdRunResult } from "../answers";
import { errorText, type Env } from "./rip-env";
import { buildRipPlan, RIP_CANCELLED, type RipRunResult } from "./rip-model";
import type { CdRipState } from "./use-cd-rip-state";

export function useCdRipRun({ client, isDesktop }: Env, s: CdRipState) {
  const t = useT();
  const { setStep, selectedDriveId, mediaKind, setMediaKind, toc, setToc, setMatches, planTracks, setPlanTracksRaw,
    selectedCoverArt, outputRoot, setOutputRootRaw, outputFormats, playlistFormats, folderTemplate, fileTemplate,
    embedArt, secureRipMode, conflictPolicy, setDvdInfo, dvdSelectedTitles, setDvdSelectedTitles,
    dvdFolderTemplate, setProgress, setTrackResults, setDvdProgress, runResult, setRunResult, dvdRunResult,
    setDvdRunResult, setRuntimeError, outputPreview, setOutputPreview, setIsOutputPreparing, previewPlan,
    preparing, dropReview } = s;

  const plan = toc && selectedDriveId
    ? buildRipPlan({ driveId: selectedDriveId, toc, outputRoot, conflictPolicy, planTracks, outputFormats, embedArt, selectedCoverArt, playlistFormats, folderTemplate, fileTemplate, secureRipMode })
    : null;

  const startRip = useCallback(async () => {
    if (!selectedDriveId || preparing.current) return;
    if (!client || !isDesktop) return setRuntimeError(DESKTOP_ONLY_MESSAGE);
    preparing.current = true;
    setIsOutputPreparing(true);
    setRuntimeError(null);
    setProgress(null);
    setDvdProgress(null);
    setTrackResults([]);
    setRunResult(null);
    setDvdRunResult(null);
    // The rip's row in the Jobs history, opened as the disc starts to be read.
    let run: string | null = null;
    try {
      if (mediaKind === "dvd") {
        setStep("ripping");
        run = runHistory.start({ moduleId: "audio", route: "/audio/rip-cd", output: outputRoot });
        const result: DvdRunResult = await client.ripDvd({ plan: { driveId: selectedDriveId, outputRoot, titleIndices: dvdSelectedTitles, folderTemplate: dvdFolderTemplate } });
        runHistory.end(run, { counts: { done: result.completedCount, failed: result.failedCount, skipped: 0 }, output: result.outputFolder });
        setDvdRunResult(result);
        setStep("results");
        return;
      }
      if (!plan) return;
      const text = JSON.stringify(plan);
      if (!outputPreview || previewPlan.current !== text) {
        const answer = await client.ripDisc({ plan, previewOnly: true });
        if (!answer || !("outputPreview" in answer) || !answer.outputPreview) throw new Error("Output review is unavailable.");
        setOutputPreview(answer.outputPreview);
        previewPlan.current = text;
        return;
      }
      setStep("ripping");
      run = runHistory.start({ moduleId: "audio", route: "/audio/rip-cd", output: outputRoot });
      const planId = outputPreview.planId;
      dropReview();
      // Without `previewOnly` the answer is the rip's result.
      const result = (await client.ripDisc({ plan: { ...plan, outputPlanId: planId } })) as RipRunResult;
      runHistory.end(run, { counts: { done: result.completedTrackCount, failed: result.failedTrackCount, skipped: result.skippedTrackCount }, output: result.albumFolder });
      setRunResult(result);
      setStep("results");
    } catch (e) {
      const message = errorText(e);
      if (run) runHistory.end(run, { counts: { done: 0, failed: 0, skipped: 0 }, cancelled: message === RIP_CANCELLED, error: message === RIP_CANCELLED ? null : message });
      setRuntimeError(message);
      setStep("results");
    } finally {
      preparing.current = false;
      setIsOutputPreparing(false);
    }
  }, [selectedDriveId, client, isDesktop, mediaKind, outputRoot, dvdSelectedTitles, dvdFolderTemplate, plan, outputPreview, dropReview,
    setDvdProgress, setDvdRunResult, setProgress, setRunResult, setRuntimeError, setStep, setTrackResults]);

  const cancelRip = useCallback(async () => {
    if (!client || !isDesktop) {
      setRuntimeError(DESKTOP_ONLY_MESSAGE);
      setStep(mediaKind === "dvd" ? "choose-dvd-output" : "choose-output");
      return;
    }
    try {
      if (mediaKind === "dvd") await client.cancelDvdRip({ reason: "user-cancel" });
      else await client.cancelRip({ reason: "user-cancel" });
      setRuntimeError(RIP_CANCELLED);
    } catch (e) {
      setRuntimeError(errorText(e));
    }
  }, [client, isDesktop, mediaKind, setRuntimeError, setStep]);

  const restart = useCallback(() => {
    dropReview();
    setStep("select-drive");
    setMediaKind("cd");
    setToc(null);
    setMatches([]);
    setPlanTracksRaw([]);
    setRunResult(null);
    setDvdInfo(null);
    setDvdSelectedTitles([]);
    setDvdRunResult(null);
    setTrackResults([]);
    setProgress(null);
    setDvdProgress(null);
    setRuntimeError(null);
  }, [dropReview, setDvdInfo, setDvdProgress, setDvdRunResult, setDvdSelectedTitles, setMatches, setMediaKind, setPlanTracksRaw, setProgress,
    setRunResult, setRuntimeError, setStep, setToc, setTrackResults]);

  const pickOutputFolder = useCallback(async () => {
    if (!isDesktop) return setRuntimeError(DESKTOP_ONLY_MESSAGE);
    const chosen = await openPathDialog({ title: t("audio.rip.pickOutputTitle"), memoryKey: "audio.rip.output-folder", directory: true }).catch(() => null);
    if (typeof chosen === "string" && chosen) {
      dropReview();
      setOutputRootRaw(chosen);
    }
  }, [isDesktop, dropReview, setOutputRootRaw, setRuntimeError, t]);

  const openAlbumFolder = useCallback(() => {
    if (!isDesktop) return;
    const folder = dvdRunResult?.outputFolder || runResult?.albumFolder || outputRoot;
    if (folder) void openFolderInNative(folder);
  }, [isDesktop, dvdRunResult, runResult, outputRoot]);

  return { startRip, cancelRip, restart, pickOutputFolder, openAlbumFolder };
}
