// File previews: the compact audio player, the zoomable picture view, the file preview built on them and
// the source preview dock that shows one file of a list.
export { AudioPlayer, type AudioPlayerProps } from "./audio-player";
export { DEFAULT_SHELL_AUDIO_VOLUME, SHELL_AUDIO_VOLUME_KEY, useShellAudioVolume, volumeToGain } from "./audio-volume";
export { PictureZoomPreview, type PictureZoomPreviewProps } from "./picture-zoom-preview";
export { MediaPreview, type MediaPreviewProps, type PreviewFallbackLoader, type PreviewState } from "./media-preview";
export { createPreviewDock, type PreviewDock, type PreviewDockOptions, type PreviewDockPlayerProps, type PreviewDockValue } from "./preview-dock";
export { PreviewErrorRemedyDialog, type PreviewErrorRemedyDialogProps } from "./preview-error-dialog";
export {
  describePreviewError,
  fluidSynthInstallHint,
  soundfontFolderHint,
  type PreviewErrorGuidance,
  type PreviewErrorKind,
  type PreviewErrorRemedies,
  type PreviewErrorRemedy,
} from "./preview-guidance";
export { PREVIEW_FALLBACK_EXTENSIONS, TEXT_PREVIEW_LIMIT_BYTES, previewKindForPath, type PreviewKind, type PreviewKindChoice } from "./preview-kind";
export { useZoomPan, type ZoomPanController, type ZoomPanOptions } from "./use-zoom-pan";
export { formatPlaybackTime, loadWaveformPeaks, WAVEFORM_BARS } from "./waveform";
export { FITTED_LINKED_VIEW, type LinkedZoomView, type ZoomState } from "./zoom";
