// The disc-rip wizard's state: its values in the "audio.rip-cd" flow store (so a rip goes on and shows
// again when the page is reopened), the output review in view, and the saved presets' settings.
import { ripState } from "../flow-state";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useFlowKey, useFlowKeyOr } from "../../../flows/flow-store";
import type { Env } from "./rip-env";
import { cleanOutputFormats, DEFAULT_FILE_TEMPLATE, DEFAULT_FOLDER_TEMPLATE, PLAYLIST_FORMATS, type RipOutputPreview } from "./rip-model";

export function useCdRipState({ store, cdSettings, musicFolder }: Env) {
  const state = ripState(store);
  const [step, setStep] = useFlowKey(state, "step");
  const [drives, setDrives] = useFlowKey(state, "drives");
  const [selectedDriveId, setSelectedDriveIdRaw] = useFlowKey(state, "selectedDriveId");
  const [mediaKind, setMediaKind] = useFlowKey(state, "mediaKind");
  const [toc, setToc] = useFlowKey(state, "toc");
  const [matches, setMatches] = useFlowKey(state, "matches");
  const [selectedMatchIndex, setSelectedMatchIndex] = useFlowKey(state, "selectedMatchIndex");
  const [planTracks, setPlanTracksRaw] = useFlowKey(state, "planTracks");
  const [selectedCoverArt, setSelectedCoverArtRaw] = useFlowKey(state, "selectedCoverArt");
  const [outputRoot, setOutputRootRaw] = useFlowKey(state, "outputRoot");
  const [outputFormats, setOutputFormatsRaw] = useFlowKey(state, "outputFormats");
  const [playlistFormats, setPlaylistFormatsRaw] = useFlowKey(state, "playlistFormats");
  const [folderTemplate, setFolderTemplateRaw] = useFlowKeyOr(state, "folderTemplate", cdSettings.defaultFolderTemplate || DEFAULT_FOLDER_TEMPLATE);
  const [fileTemplate, setFileTemplateRaw] = useFlowKeyOr(state, "fileTemplate", cdSettings.defaultFileTemplate || DEFAULT_FILE_TEMPLATE);
  const [embedArt, setEmbedArt] = useFlowKeyOr(state, "embedArt", cdSettings.embedArtByDefault ?? true);
  const [secureRipMode, setSecureRipMode] = useFlowKeyOr(state, "secureRipMode", cdSettings.secureRipMode ?? true);
  const [conflictPolicy, setConflictPolicyRaw] = useFlowKey(state, "conflictPolicy");
  const [dvdInfo, setDvdInfo] = useFlowKey(state, "dvdInfo");
  const [dvdSelectedTitles, setDvdSelectedTitles] = useFlowKey(state, "dvdSelectedTitles");
  const [dvdFolderTemplate, setDvdFolderTemplate] = useFlowKey(state, "dvdFolderTemplate");
  const [progress, setProgress] = useFlowKey(state, "progress");
  const [trackResults, setTrackResults] = useFlowKey(state, "trackResults");
  const [dvdProgress, setDvdProgress] = useFlowKey(state, "dvdProgress");
  const [runResult, setRunResult] = useFlowKey(state, "runResult");
  const [dvdRunResult, setDvdRunResult] = useFlowKey(state, "dvdRunResult");
  const [runtimeError, setRuntimeError] = useFlowKey(state, "runtimeError");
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
    if (musicFolder && !ripState(store).get("outputRoot").trim()) setOutputRootRaw(musicFolder);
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

  return {
    step, setStep, drives, setDrives, selectedDriveId, setSelectedDriveIdRaw, mediaKind, setMediaKind, toc,
    setToc, matches, setMatches, selectedMatchIndex, setSelectedMatchIndex, planTracks, setPlanTracksRaw,
    selectedCoverArt, setSelectedCoverArtRaw, outputRoot, setOutputRootRaw, outputFormats, setOutputFormatsRaw,
    playlistFormats, setPlaylistFormatsRaw, folderTemplate, setFolderTemplateRaw, fileTemplate,
    setFileTemplateRaw, embedArt, setEmbedArt, secureRipMode, setSecureRipMode, conflictPolicy,
    setConflictPolicyRaw, dvdInfo, setDvdInfo, dvdSelectedTitles, setDvdSelectedTitles, dvdFolderTemplate,
    setDvdFolderTemplate, progress, setProgress, trackResults, setTrackResults, dvdProgress, setDvdProgress,
    runResult, setRunResult, dvdRunResult, setDvdRunResult, runtimeError, setRuntimeError, isLoading,
    setIsLoading, outputPreview, setOutputPreview, isOutputPreparing, setIsOutputPreparing, previewPlan,
    preparing, dropReview, dropping,
  };
}

export type CdRipState = ReturnType<typeof useCdRipState>;

/** Saved presets keep the output formats, playlists, templates and the two switches. */
export function useRipPresets(s: CdRipState) {
  const { outputFormats, setOutputFormatsRaw, playlistFormats, setPlaylistFormatsRaw, folderTemplate,
    setFolderTemplateRaw, fileTemplate, setFileTemplateRaw, embedArt, setEmbedArt, secureRipMode,
    setSecureRipMode, dvdFolderTemplate, setDvdFolderTemplate, dropReview } = s;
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
  return { presetSettings, applyPreset };
}
