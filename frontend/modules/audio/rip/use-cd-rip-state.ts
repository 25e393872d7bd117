// The disc-rip wizard's state: its values in the "audio.rip-cd" flow store (so a rip goes on and shows
// again when the page is reopened), the output review in view, and the saved presets' settings.
import { ripState } from "../flow-state";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useFlowValue } from "../../../flows/flow-store";
import type { DvdRunResult } from "../answers";
import type { Env } from "./rip-env";
import {
  cleanOutputFormats, DEFAULT_FILE_TEMPLATE, DEFAULT_FOLDER_TEMPLATE, PLAYLIST_FORMATS,
  type CoverArtImage, type DiscMatch, type DiscToc, type DvdInfo, type DvdRipProgress, type RipDrive,
  type RipOutputPreview, type RipPlanTrack, type RipProgress, type RipRunResult, type RipStep, type RipTrackResult,
} from "./rip-model";

export function useCdRipState({ store, cdSettings, musicFolder }: Env) {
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
    if (musicFolder && !(ripState(store).get("outputRoot") ?? "").trim()) setOutputRootRaw(musicFolder);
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
