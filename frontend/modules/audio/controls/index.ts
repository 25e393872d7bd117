// What the audio convert and compress screens mount from here, and where:
// - `AudioPresetControlsForFlow` {flow, compress, installedSoundfontIds, clearOverrides}: the saved-presets
//   panel on the output step, over the shared convert flow (in place of the plain `PresetControls` the
//   shared wizard mounts); `AudioPresetControls` is the same over a flow with one setter per setting
//   (`AudioPresetFlow`).
// - `useNamedPresetAppliedListener(setOutputFormats)`: in the convert flow while it is mounted, so a
//   named preset applied in Settings replaces the wizard's output formats.
// - `FormatGuideButton` beside the simple-mode format cards opens `QualityGuideScreen`, the page of the
//   route "/audio/quality-guide" (its two buttons go back to "/audio/convert").
// - `SamplePreviewDialog`: variant "dialog" as the review step's sample of one planned output, variant
//   "inline" as the output step's preview section. `samplePreviewItem` and `samplePreviewRequest` are
//   what the flow's preview sends to `preview_conversion` (no output path: samples are private).
// - `AudioPreviewProvider` around the source list, `AudioPreviewPlayButton` on each source row.
// - `PreviewComparePanel` is inside the sample preview; `encodingMapError` checks encodings.
export { AudioPreviewPlayButton, AudioPreviewPlayer, AudioPreviewProvider, useAudioPreview, useAudioPreviewFallback, usePreviewErrorRemedies } from "./audio-preview";
export { compareWindow, type SamplePreviewAnswer } from "./compare";
export * from "./encoding";
export { FormatGuideButton } from "./format-guide-button";
export {
  buildNamedPresetSettings,
  dispatchNamedPresetApplied,
  NAMED_PRESET_APPLIED_EVENT,
  presetWorkflowSettings,
  sanitizeNamedPresetSettings,
  useNamedPresetAppliedListener,
  type AudioNamedPreset,
} from "./named-presets";
export {
  AudioPresetControls,
  AudioPresetControlsForFlow,
  applyAudioPreset,
  applySharedAudioPreset,
  captureAudioPreset,
  checkAudioPreset,
  type AudioPresetFlow,
  type SharedPresetFlow,
} from "./preset-controls";
export { PreviewComparePanel } from "./preview-compare";
export { FORMAT_GUIDE_CHOICES, QualityGuideScreen } from "./quality-guide";
export { SamplePreviewDialog, samplePreviewItem, samplePreviewRequest, type SamplePreviewDialogProps, type SamplePreviewFilePicker } from "./sample-preview";
export { AudioEncodingRow, AudioEncodingRows, AudioOutputFormatsCard, AudioProcessOptions } from "./output-formats-card";
export { MidiOptionsCard, soundfontSizeText, type SoundfontChoice } from "./midi-options-card";
export { isMidiPath } from "./compare";
