// The video module's look, shared by its manifest and its own screens.
export const VIDEO_ACCENT = "var(--primary)";
