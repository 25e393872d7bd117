// The disc-rip wizard's flow (useCdRipFlow, made of the use-cd-rip-* hooks) and Auto-rip's
// (useBatchRipFlow): their values live in the "audio.rip-cd" flow store, so a rip goes on and shows again
// when the page is reopened; every command goes through the audio engine client.
import { ripState } from "../flow-state";
import { useCallback, useEffect, useMemo, useState } from "react";
import { useFlowKey, useFlowKeyOr } from "../../../flows/flow-store";
import { DESKTOP_ONLY_MESSAGE } from "../../../services/errors";
import { useT } from "../../../services/i18n-provider";
import { openPathDialog } from "../../../services/native";
import { errorText, type Env } from "./rip-env";
import { cleanOutputFormats, DEFAULT_FILE_TEMPLATE, DEFAULT_FOLDER_TEMPLATE, toggleFormat, togglePlaylist, toggleTitle } from "./rip-model";
import { useCdRipDisc } from "./use-cd-rip-disc";
import { useCdRipRun } from "./use-cd-rip-run";
import { useCdRipState, useRipPresets } from "./use-cd-rip-state";

/** The disc-rip wizard's flow: its state, its disc reading and its run, as one record for the screens. */
export function useCdRipFlow(env: Env) {
  const s = useCdRipState(env);
  const { refreshDrives, readDisc, chooseMatch, updatePlanTrack } = useCdRipDisc(env, s);
  const { startRip, cancelRip, restart, pickOutputFolder, openAlbumFolder } = useCdRipRun(env, s);
  const { presetSettings, applyPreset } = useRipPresets(s);
  const isDesktop = env.isDesktop;
  const { step, setStep, drives, selectedDriveId, setSelectedDriveIdRaw, mediaKind, toc, matches, selectedMatchIndex,
    planTracks, selectedCoverArt, setSelectedCoverArtRaw, outputRoot, setOutputRootRaw, outputFormats,
    setOutputFormatsRaw, playlistFormats, setPlaylistFormatsRaw, folderTemplate, setFolderTemplateRaw,
    fileTemplate, setFileTemplateRaw, embedArt, setEmbedArt, secureRipMode, setSecureRipMode, conflictPolicy,
    setConflictPolicyRaw, dvdInfo, dvdSelectedTitles, setDvdSelectedTitles, dvdFolderTemplate,
    setDvdFolderTemplate, progress, trackResults, dvdProgress, runResult, dvdRunResult, runtimeError, isLoading,
    outputPreview, isOutputPreparing, dropReview, dropping } = s;
  return {
    presetSettings, applyPreset,
    step, drives, selectedDriveId, mediaKind, toc, matches, selectedMatchIndex, planTracks, selectedCoverArt, outputRoot, outputFormats,
    playlistFormats, folderTemplate, fileTemplate, embedArt, secureRipMode, conflictPolicy, dvdInfo, dvdSelectedTitles, dvdFolderTemplate,
    progress, trackResults, dvdProgress, runResult, dvdRunResult, runtimeError, isLoading, outputPreview, isOutputPreparing, isDesktopApp: isDesktop,
    refreshDrives, readDisc, chooseMatch, updatePlanTrack, startRip, cancelRip, restart, pickOutputFolder, openAlbumFolder, setStep,
    setSelectedDriveId: dropping(setSelectedDriveIdRaw),
    setOutputRoot: dropping(setOutputRootRaw),
    setOutputFormats: dropping((v: string[]) => setOutputFormatsRaw(cleanOutputFormats(v))),
    toggleOutputFormat: (id: string) => { dropReview(); setOutputFormatsRaw((l) => toggleFormat(l, id)); },
    setPlaylistFormats: dropping(setPlaylistFormatsRaw),
    togglePlaylistFormat: (id: string) => { dropReview(); setPlaylistFormatsRaw((l) => togglePlaylist(l, id)); },
    setFolderTemplate: dropping(setFolderTemplateRaw),
    setFileTemplate: dropping(setFileTemplateRaw),
    setEmbedArt, setSecureRipMode,
    setSelectedCoverArt: dropping(setSelectedCoverArtRaw),
    setConflictPolicy: dropping(setConflictPolicyRaw),
    toggleDvdTitle: (index: number) => setDvdSelectedTitles((l) => toggleTitle(l, index)),
    setDvdSelectedTitles, setDvdFolderTemplate,
  };
}

export type CdRipFlow = ReturnType<typeof useCdRipFlow>;

export function useBatchRipFlow({ store, client, isDesktop, cdSettings, discogsToken, musicFolder }: Env) {
  const t = useT();
  const state = ripState(store);
  const [outputRoot, setOutputRoot] = useFlowKey(state, "batch.outputRoot");
  const [outputFormats, setOutputFormats] = useFlowKey(state, "batch.outputFormats");
  const [playlistFormats, setPlaylistFormats] = useFlowKey(state, "batch.playlistFormats");
  const [folderTemplate, setFolderTemplate] = useFlowKeyOr(state, "batch.folderTemplate", cdSettings.defaultFolderTemplate || DEFAULT_FOLDER_TEMPLATE);
  const [fileTemplate, setFileTemplate] = useFlowKeyOr(state, "batch.fileTemplate", cdSettings.defaultFileTemplate || DEFAULT_FILE_TEMPLATE);
  const [embedArt, setEmbedArt] = useFlowKeyOr(state, "batch.embedArt", cdSettings.embedArtByDefault ?? true);
  const [secureRipMode, setSecureRipMode] = useFlowKeyOr(state, "batch.secureRipMode", cdSettings.secureRipMode ?? true);
  const [autoEject, setAutoEject] = useFlowKey(state, "batch.autoEject");
  const [dataDiscMode, setDataDiscMode] = useFlowKey(state, "batch.dataDiscMode");
  const [dvdMode, setDvdMode] = useFlowKey(state, "batch.dvdMode");
  const [dvdFolderTemplate] = useFlowKey(state, "batch.dvdFolderTemplate");
  const [maxConcurrent] = useFlowKey(state, "batch.maxConcurrent");
  const [conflictPolicy, setConflictPolicy] = useFlowKey(state, "batch.conflictPolicy");
  const [batchRipState, setBatchRipState] = useFlowKey(state, "batchRipState");
  const [isStarting, setIsStarting] = useState(false);
  const [isStopping, setIsStopping] = useState(false);
  const [runtimeError, setRuntimeError] = useState<string | null>(null);

  useEffect(() => {
    setOutputFormats((list) => cleanOutputFormats(list));
  }, [setOutputFormats]);
  useEffect(() => {
    if (musicFolder && !ripState(store).get("batch.outputRoot").trim()) setOutputRoot(musicFolder);
  }, [musicFolder, store, setOutputRoot]);
  useEffect(() => {
    if (!client || !isDesktop) return;
    let live = true;
    client.getBatchRipStatus({}).then((s) => {
      if (live && s) setBatchRipState({ running: !!s.running, drives: s.drives ?? [], unmatchedQueue: s.unmatchedQueue ?? [], concurrency: s.concurrency });
    }).catch(() => undefined);
    return () => {
      live = false;
    };
  }, [client, isDesktop, setBatchRipState]);

  const config = useMemo(() => {
    const token = discogsToken.trim();
    return {
      outputRoot, conflictPolicy, outputFormats, embedArt, playlistFormats, folderTemplate, fileTemplate, secureRipMode, autoEject, dataDiscMode, dvdMode,
      dvdFolderTemplate,
      ...(typeof maxConcurrent === "number" && maxConcurrent > 0 ? { maxConcurrent } : {}),
      ...(token ? { discogsToken: token } : {}),
      ...(cdSettings.preferredArtSize ? { preferredArtSize: cdSettings.preferredArtSize } : {}),
    };
  }, [outputRoot, conflictPolicy, outputFormats, embedArt, playlistFormats, folderTemplate, fileTemplate, secureRipMode, autoEject, dataDiscMode, dvdMode,
    dvdFolderTemplate, maxConcurrent, discogsToken, cdSettings.preferredArtSize]);

  const run = useCallback(async (fn: () => Promise<unknown>, clear: boolean): Promise<boolean> => {
    if (clear) setRuntimeError(null);
    if (!client || !isDesktop) {
      setRuntimeError(DESKTOP_ONLY_MESSAGE);
      return false;
    }
    try {
      await fn();
      return true;
    } catch (e) {
      setRuntimeError(errorText(e));
      return false;
    }
  }, [client, isDesktop]);

  const processors = typeof navigator !== "undefined" ? navigator.hardwareConcurrency || 1 : 1;
  const concurrency = batchRipState?.concurrency ?? (typeof maxConcurrent === "number" && maxConcurrent > 0 ? maxConcurrent : Math.max(1, processors - 1));

  return {
    outputRoot, setOutputRoot, outputFormats, setOutputFormats, playlistFormats, setPlaylistFormats, folderTemplate, setFolderTemplate, fileTemplate,
    setFileTemplate, embedArt, setEmbedArt, secureRipMode, setSecureRipMode, autoEject, setAutoEject, dataDiscMode, setDataDiscMode, dvdMode, setDvdMode,
    conflictPolicy, setConflictPolicy, config,
    running: batchRipState?.running === true,
    drives: batchRipState?.drives ?? [],
    unmatchedQueue: batchRipState?.unmatchedQueue ?? [],
    concurrency, isStarting, isStopping, runtimeError, isDesktopApp: isDesktop,
    start: async () => {
      setIsStarting(true);
      try {
        return await run(() => client!.startBatchRip({ config }), true);
      } finally {
        setIsStarting(false);
      }
    },
    stop: async () => {
      setIsStopping(true);
      try {
        return await run(() => client!.stopBatchRip({}), true);
      } finally {
        setIsStopping(false);
      }
    },
    acknowledgeDrive: (driveId: string, eject = autoEject) => run(() => client!.acknowledgeBatchRipDrive({ driveId, eject }), false),
    ejectDrive: (driveId: string) => run(() => client!.ejectDrive({ driveId }), false),
    dismissUnmatched: (id: string) => run(() => client!.dismissUnmatchedRip({ id }), false),
    pickOutputFolder: async () => {
      if (!isDesktop) return setRuntimeError(DESKTOP_ONLY_MESSAGE);
      const chosen = await openPathDialog({ title: t("audio.rip.pickOutputTitle"), memoryKey: "audio.batch-rip.output-folder", directory: true }).catch(() => null);
      if (typeof chosen === "string" && chosen) setOutputRoot(chosen);
    },
    toggleOutputFormat: (id: string) => setOutputFormats((l) => toggleFormat(l, id)),
    togglePlaylistFormat: (id: string) => setPlaylistFormats((l) => togglePlaylist(l, id)),
  };
}

export type BatchRipFlow = ReturnType<typeof useBatchRipFlow>;
