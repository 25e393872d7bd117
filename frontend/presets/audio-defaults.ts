// The audio converter's preset settings beyond the formats and the workflow, as a new flow starts them.
export const AUDIO_PRESET_DEFAULTS = {
  outputQuality: 6,
  outputEncodingByFormat: {},
  outputChannelMode: "source",
  loudnessNormalize: "off",
  loudnessTargetLufs: -14,
  trimSilence: "off",
  midiGain: 1,
  selectedSoundfontId: null,
} as const;
