// The audio module's look, shared by its manifest and its own screens.
export const AUDIO_ACCENT = "var(--primary)";
