// The disc-rip wizard's flow (useCdRipFlow) and Auto-rip's (useBatchRipFlow): their values live in the
// "audio.rip-cd" flow store, so a rip goes on and shows again when the page is reopened; every command
// goes through the audio engine client.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { FlowStore } from "../../../flows/flow-store";
import { useFlowValue } from "../../../flows/flow-store";
import { runHistory } from "../../../flows/run-history";
import { DESKTOP_ONLY_MESSAGE, toUserErrorMessage } from "../../../services/errors";
import { useT } from "../../../services/i18n-provider";
import { openFolderInNative, openPathDialog } from "../../../services/native";
import type { BatchRipState } from "../answers";
import type { AudioEngineApi } from "../engine";
import type { CdSettings } from "../settings/records";
import {
  buildRipPlan, buildRipPlanTracks, chooseCover, cleanOutputFormats, DEFAULT_FILE_TEMPLATE, DEFAULT_FOLDER_TEMPLATE, RIP_CANCELLED,
  PLAYLIST_FORMATS, toggleFormat, togglePlaylist, toggleTitle,
  type CoverArtImage, type DiscMatch, type DiscToc, type DvdInfo, type DvdRipProgress, type DvdRunResult, type RipDrive,
  type RipOutputPreview, type RipPlanTrack, type RipProgress, type RipRunResult, type RipStep, type RipTrackResult,
} from "./rip-model";

interface Env {
  store: FlowStore;
  client: AudioEngineApi | null;
  isDesktop: boolean;
  cdSettings: CdSettings;
  discogsToken: string;
  /** The user's music folder as the engine reports it ("" until known). */
  musicFolder: string;
}

const errorText = (e: unknown) => {
  const text = e instanceof Error ? e.message : String(e);
  return text === RIP_CANCELLED ? text : toUserErrorMessage(e, "rip");
};

export function useCdRipFlow({ store, client, isDesktop, cdSettings, discogsToken, musicFolder }: Env) {
  const t = useT();
  const [step, setStep] = useFlowValue<RipStep>(store, "step", "select-drive");
  const [drives, setDrives] = useFlowValue<RipDrive[]>(store, "drives", []);
  const [selectedDriveId, setSelectedDriveIdRaw] = useFlowValue<string | null>(store, "selectedDriveId", null);
  const [mediaKind, setMediaKind] = useFlowValue<"cd" | "dvd">(store, "mediaKind", "cd");
  const [toc, setToc] = useFlowValue<DiscToc | null>(store, "toc", null);
  const [matches, setMatches] = useFlowValue<DiscMatch[]>(store, "matches", []);
  const [selectedMatchIndex, setSelectedMatchIndex] = useFlowValue<number>(store, "selectedMatchIndex", 0);
  const [planTracks, setPlanTracksRaw] = useFlowValue<RipPlanTrack[]>(store, "planTracks", []);
  const [selectedCoverArt, setSelectedCoverArtRaw] = useFlowValue<CoverArtImage | null>(store, "selectedCoverArt", null);
  const [outputRoot, setOutputRootRaw] = useFlowValue<string>(store, "outputRoot", "");
  const [outputFormats, setOutputFormatsRaw] = useFlowValue<string[]>(store, "outputFormats", ["flac"]);
  const [playlistFormats, setPlaylistFormatsRaw] = useFlowValue<string[]>(store, "playlistFormats", ["m3u8"]);
  const [folderTemplate, setFolderTemplateRaw] = useFlowValue<string>(store, "folderTemplate", cdSettings.defaultFolderTemplate || DEFAULT_FOLDER_TEMPLATE);
  const [fileTemplate, setFileTemplateRaw] = useFlowValue<string>(store, "fileTemplate", cdSettings.defaultFileTemplate || DEFAULT_FILE_TEMPLATE);
  const [embedArt, setEmbedArt] = useFlowValue<boolean>(store, "embedArt", cdSettings.embedArtByDefault ?? true);
  const [secureRipMode, setSecureRipMode] = useFlowValue<boolean>(store, "secureRipMode", cdSettings.secureRipMode ?? true);
  const [conflictPolicy, setConflictPolicyRaw] = useFlowValue<string>(store, "conflictPolicy", "rename");
  const [dvdInfo, setDvdInfo] = useFlowValue<DvdInfo | null>(store, "dvdInfo", null);
  const [dvdSelectedTitles, setDvdSelectedTitles] = useFlowValue<number[]>(store, "dvdSelectedTitles", []);
  const [dvdFolderTemplate, setDvdFolderTemplate] = useFlowValue<string>(store, "dvdFolderTemplate", "{discLabel}");
  const [progress, setProgress] = useFlowValue<RipProgress | null>(store, "progress", null);
  const [trackResults, setTrackResults] = useFlowValue<RipTrackResult[]>(store, "trackResults", []);
  const [dvdProgress, setDvdProgress] = useFlowValue<DvdRipProgress | null>(store, "dvdProgress", null);
  const [runResult, setRunResult] = useFlowValue<RipRunResult | null>(store, "runResult", null);
  const [dvdRunResult, setDvdRunResult] = useFlowValue<DvdRunResult | null>(store, "dvdRunResult", null);
  const [runtimeError, setRuntimeError] = useFlowValue<string | null>(store, "runtimeError", null);
  const [isLoading, setIsLoading] = useState(false);
  const [outputPreview, setOutputPreview] = useState<RipOutputPreview | null>(null);
  const previewPlan = useRef<string | null>(null);
  const [isOutputPreparing, setIsOutputPreparing] = useState(false);
  const preparing = useRef(false);

  // A stored format list is cleaned once; an empty rip folder starts as the user's music folder.
  useEffect(() => {
    setOutputFormatsRaw((list) => cleanOutputFormats(list));
  }, [setOutputFormatsRaw]);
  useEffect(() => {
    if (musicFolder && !store.get<string>("outputRoot", "").trim()) setOutputRootRaw(musicFolder);
  }, [musicFolder, store, setOutputRootRaw]);

  const dropReview = useCallback(() => {
    setOutputPreview(null);
    previewPlan.current = null;
  }, []);
  // Every setter that changes what the review showed drops it.
  const dropping = <T,>(set: (v: T) => void) => (v: T) => {
    dropReview();
    set(v);
  };

  const refreshDrives = useCallback(async () => {
    if (!client || !isDesktop) return setRuntimeError(DESKTOP_ONLY_MESSAGE);
    setRuntimeError(null);
    setIsLoading(true);
    try {
      const answer = await client.detectCdDrives({ refresh: true });
      const list: RipDrive[] = Array.isArray(answer?.drives) ? answer.drives : [];
      setDrives(list);
      if (list.length > 0 && !store.get<string | null>("selectedDriveId", null)) setSelectedDriveIdRaw(list[0].id);
    } catch (e) {
      setRuntimeError(errorText(e));
    } finally {
      setIsLoading(false);
    }
  }, [client, isDesktop, store, setDrives, setRuntimeError, setSelectedDriveIdRaw]);

  const applyMatch = useCallback((match: DiscMatch | undefined, disc: DiscToc) => {
    dropReview();
    setPlanTracksRaw(match ? buildRipPlanTracks(match, disc) : []);
    setSelectedCoverArtRaw(chooseCover(match));
  }, [dropReview, setPlanTracksRaw, setSelectedCoverArtRaw]);

  /** Reads the selected drive, or selects `driveId` and reads that one. */
  const readDisc = useCallback(async (driveId?: string) => {
    const selectedDriveId = driveId ?? store.get<string | null>("selectedDriveId", null);
    if (!selectedDriveId) return;
    if (!client || !isDesktop) return setRuntimeError(DESKTOP_ONLY_MESSAGE);
    if (driveId) {
      dropReview();
      setSelectedDriveIdRaw(driveId);
    }
    setRuntimeError(null);
    setStep("reading-disc");
    setIsLoading(true);
    try {
      let drive = drives.find((d) => d.id === selectedDriveId);
      if (drive && !drive.mediaType && drive.mediaPresent) {
        const answer = await client.detectCdDrives({ refresh: true });
        const list: RipDrive[] = Array.isArray(answer?.drives) ? answer.drives : [];
        setDrives(list);
        drive = list.find((d) => d.id === selectedDriveId);
      }
      if (drive?.mediaType === "dvd") {
        setMediaKind("dvd");
        const { info } = await client.probeDvd({ driveId: selectedDriveId });
        setDvdInfo(info);
        const main = info.titles.filter((t) => t.isMainFeature).map((t) => t.index);
        setDvdSelectedTitles(main.length > 0 ? main : info.titles.map((t) => t.index));
        setStep("select-dvd-titles");
        return;
      }
      setMediaKind("cd");
      const read = await client.readDisc({ driveId: selectedDriveId });
      const disc: DiscToc = read.toc;
      setToc(disc);
      setStep("identify");
      const token = discogsToken.trim();
      const found = await client.lookupDisc({
        toc: disc, includeDiscogs: token !== "", ...(token ? { discogsToken: token } : {}), preferredArtSize: cdSettings.preferredArtSize || "large",
      });
      const list: DiscMatch[] = Array.isArray(found?.matches) ? found.matches : [];
      setMatches(list);
      setSelectedMatchIndex(0);
      applyMatch(list[0], disc);
    } catch (e) {
      setRuntimeError(errorText(e));
      setStep("select-drive");
    } finally {
      setIsLoading(false);
    }
  }, [store, client, isDesktop, drives, discogsToken, cdSettings.preferredArtSize, applyMatch, dropReview, setSelectedDriveIdRaw, setDrives, setDvdInfo, setDvdSelectedTitles,
    setMatches, setMediaKind, setRuntimeError, setSelectedMatchIndex, setStep, setToc]);

  const chooseMatch = useCallback((index: number) => {
    if (!toc || !matches[index]) return;
    setSelectedMatchIndex(index);
    applyMatch(matches[index], toc);
  }, [toc, matches, applyMatch, setSelectedMatchIndex]);

  const updatePlanTrack = useCallback((number: number, patch: Partial<RipPlanTrack>) => {
    dropReview();
    setPlanTracksRaw((tracks) => tracks.map((t) => (t.number === number ? { ...t, ...patch } : t)));
  }, [dropReview, setPlanTracksRaw]);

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

  // Saved presets keep the output formats, playlists, templates and the two switches.
  const presetSettings = useMemo(
    () => ({ outputFormats, playlistFormats, folderTemplate, fileTemplate, embedArt, secureRipMode, dvdFolderTemplate }),
    [outputFormats, playlistFormats, folderTemplate, fileTemplate, embedArt, secureRipMode, dvdFolderTemplate],
  );
  const applyPreset = useCallback((settings: Record<string, unknown>) => {
    const text = (key: string, fallback: string) => (typeof settings[key] === "string" ? (settings[key] as string) : fallback);
    const flag = (key: string, fallback: boolean) => (typeof settings[key] === "boolean" ? (settings[key] as boolean) : fallback);
    const playlists = Array.isArray(settings.playlistFormats) ? settings.playlistFormats : [];
    dropReview();
    setOutputFormatsRaw(cleanOutputFormats(settings.outputFormats));
    setPlaylistFormatsRaw([...new Set(playlists.filter((f): f is string => (PLAYLIST_FORMATS as readonly unknown[]).includes(f)))]);
    setFolderTemplateRaw(text("folderTemplate", folderTemplate));
    setFileTemplateRaw(text("fileTemplate", fileTemplate));
    setEmbedArt(flag("embedArt", embedArt));
    setSecureRipMode(flag("secureRipMode", secureRipMode));
    setDvdFolderTemplate(text("dvdFolderTemplate", dvdFolderTemplate));
  }, [dropReview, folderTemplate, fileTemplate, embedArt, secureRipMode, dvdFolderTemplate, setOutputFormatsRaw, setPlaylistFormatsRaw,
    setFolderTemplateRaw, setFileTemplateRaw, setEmbedArt, setSecureRipMode, setDvdFolderTemplate]);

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
  const [outputRoot, setOutputRoot] = useFlowValue<string>(store, "batch.outputRoot", "");
  const [outputFormats, setOutputFormats] = useFlowValue<string[]>(store, "batch.outputFormats", ["flac"]);
  const [playlistFormats, setPlaylistFormats] = useFlowValue<string[]>(store, "batch.playlistFormats", ["m3u8"]);
  const [folderTemplate, setFolderTemplate] = useFlowValue<string>(store, "batch.folderTemplate", cdSettings.defaultFolderTemplate || DEFAULT_FOLDER_TEMPLATE);
  const [fileTemplate, setFileTemplate] = useFlowValue<string>(store, "batch.fileTemplate", cdSettings.defaultFileTemplate || DEFAULT_FILE_TEMPLATE);
  const [embedArt, setEmbedArt] = useFlowValue<boolean>(store, "batch.embedArt", cdSettings.embedArtByDefault ?? true);
  const [secureRipMode, setSecureRipMode] = useFlowValue<boolean>(store, "batch.secureRipMode", cdSettings.secureRipMode ?? true);
  const [autoEject, setAutoEject] = useFlowValue<boolean>(store, "batch.autoEject", true);
  const [dataDiscMode, setDataDiscMode] = useFlowValue<string>(store, "batch.dataDiscMode", "copy");
  const [dvdMode, setDvdMode] = useFlowValue<string>(store, "batch.dvdMode", "rip-main");
  const [dvdFolderTemplate] = useFlowValue<string>(store, "batch.dvdFolderTemplate", "{discLabel}");
  const [maxConcurrent] = useFlowValue<number | null>(store, "batch.maxConcurrent", null);
  const [conflictPolicy, setConflictPolicy] = useFlowValue<string>(store, "batch.conflictPolicy", "rename");
  const [batchRipState, setBatchRipState] = useFlowValue<BatchRipState | null>(store, "batchRipState", null);
  const [isStarting, setIsStarting] = useState(false);
  const [isStopping, setIsStopping] = useState(false);
  const [runtimeError, setRuntimeError] = useState<string | null>(null);

  useEffect(() => {
    setOutputFormats((list) => cleanOutputFormats(list));
  }, [setOutputFormats]);
  useEffect(() => {
    if (musicFolder && !store.get<string>("batch.outputRoot", "").trim()) setOutputRoot(musicFolder);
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
