// The records of a disc rip and the pure steps of the rip flow: cleaning format lists, building the
// plan tracks from a match and the disc's table of contents, choosing the cover, which cover addresses
// may be shown, and the plan sent to the engine.
import { AUDIO_OUTPUT_FORMATS } from "../../../formats/formats.generated";
import { humanizeErrorMessage } from "../../../services/errors";
import { normalizeAudioOutputFormat } from "../output-formats";

export const RIP_STEPS = [
  "select-drive", "reading-disc", "identify", "review-metadata", "choose-output",
  "select-dvd-titles", "choose-dvd-output", "ripping", "results",
] as const;
export type RipStep = (typeof RIP_STEPS)[number];

export interface RipDrive { id: string; displayName: string; mediaPresent: boolean; mediaType?: string }
export interface TocTrack { number: number; isDataTrack: boolean; cdText?: { title?: string; performer?: string } }
export interface DiscToc { mbDiscId: string; tracks: TocTrack[]; [key: string]: unknown }
export interface CoverArtImage { url: string; thumbnailUrl?: string; isFront: boolean }
export interface DiscMatch {
  title?: string; artist?: string; albumArtist?: string; year?: string; genre?: string; discNumber?: number; discTotal?: number;
  label?: string; source?: string; releaseId?: string; tracks: { number: number; title?: string; artist?: string }[]; coverArt?: CoverArtImage[];
}
export interface RipPlanTrack {
  number: number; include: boolean; title: string; artist: string; album: string; trackTotal: number;
  albumArtist?: string; year?: string; genre?: string; discNumber?: number; discTotal?: number;
}
export interface RipOutputPreview { planId: string; rows: { operation: string; path: string }[]; collisionCount: number }
export interface RipProgress { phase?: string; encodingFormat?: string; currentTrack?: number; sectorsRead?: number; totalSectors?: number }
export interface RipTrackResult { number: number; status: string; detail?: string }
export interface RipRunResult {
  albumFolder: string; completedTrackCount: number; failedTrackCount: number; skippedTrackCount: number;
  playlists: { path: string; format: string }[]; tracks: { number: number; status: string; outputs: { outputFile: string }[]; detail?: string }[];
}
export interface DvdInfo { label: string; titles: { index: number; name: string; isMainFeature: boolean; durationSeconds?: number; chapterCount?: number }[] }
export interface DvdRipProgress { phase?: string; currentTitleName?: string; completedTitles?: number; percent?: number }
export interface DvdRunResult { outputFolder: string; completedCount: number; failedCount: number; titles: { titleIndex: number; titleName: string; status: string; outputFile: string }[] }

export const PLAYLIST_FORMATS = ["m3u8", "pls", "cue"] as const;
export const DEFAULT_FOLDER_TEMPLATE = "{albumArtist}/{album} ({year})";
export const DEFAULT_FILE_TEMPLATE = "{trackNumber} - {title}";
export const RIP_CANCELLED = "Rip cancelled by user.";

/** Known output format ids, each once, in the order of AUDIO_OUTPUT_FORMATS; ["flac"] when none is left. */
export function cleanOutputFormats(list: unknown): string[] {
  const ids = new Set<string>();
  for (const item of Array.isArray(list) ? list : []) {
    const id = typeof item === "string" ? normalizeAudioOutputFormat(item) : undefined;
    if (id) ids.add(id);
  }
  const out = AUDIO_OUTPUT_FORMATS.filter((f) => ids.has(f));
  return out.length > 0 ? [...out] : ["flac"];
}

/** Removes a chosen format or adds it in the order of AUDIO_OUTPUT_FORMATS. */
export function toggleFormat(list: readonly string[], id: string): string[] {
  if (list.includes(id)) return list.filter((f) => f !== id);
  return AUDIO_OUTPUT_FORMATS.filter((f) => f === id || list.includes(f));
}

/** Removes a playlist format or appends it. */
export function togglePlaylist(list: readonly string[], id: string): string[] {
  return list.includes(id) ? list.filter((f) => f !== id) : [...list, id];
}

export function toggleTitle(list: readonly number[], index: number): number[] {
  return list.includes(index) ? list.filter((i) => i !== index) : [...list, index].sort((a, b) => a - b);
}

/** One plan track per audio track of the disc: the match's track of that number, else at that position, else the disc's CD-Text. */
export function buildRipPlanTracks(match: DiscMatch, toc: DiscToc): RipPlanTrack[] {
  const audio = toc.tracks.filter((t) => !t.isDataTrack);
  const trackTotal = audio.length;
  return audio.map((t, position) => {
    const found = match.tracks.find((m) => m.number === t.number) ?? match.tracks[position] ?? {
      number: t.number,
      title: t.cdText?.title || `Track ${t.number}`,
      artist: t.cdText?.performer || match.artist || "",
    };
    const track: RipPlanTrack = {
      number: t.number,
      include: true,
      title: found.title || `Track ${t.number}`,
      artist: found.artist || match.artist || "",
      album: match.title || "",
      trackTotal,
    };
    if (match.albumArtist) track.albumArtist = match.albumArtist;
    if (match.year) track.year = match.year;
    if (match.genre) track.genre = match.genre;
    if (match.discNumber !== undefined) track.discNumber = match.discNumber;
    if (match.discTotal !== undefined) track.discTotal = match.discTotal;
    return track;
  });
}

export function chooseCover(match: DiscMatch | undefined): CoverArtImage | null {
  const images = match?.coverArt ?? [];
  return images.find((i) => i.isFront) ?? images[0] ?? null;
}

const COVER_HOSTS = new Set(["coverartarchive.org", "archive.org", "ia800000.us.archive.org"]);
const COVER_DOMAINS = ["coverartarchive.org", "archive.org", "discogs.com"];

/** Whether a cover may be shown: an HTTPS address on the cover-art archive, its parent archive, or the record database's image hosts. */
export function coverUrlAllowed(url: string | undefined | null): boolean {
  if (!url) return false;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol !== "https:" || parsed.username || parsed.password) return false;
  const host = parsed.hostname.toLowerCase();
  return COVER_HOSTS.has(host) || COVER_DOMAINS.some((d) => host.endsWith(`.${d}`));
}

export interface RipOptions {
  driveId: string; toc: DiscToc; outputRoot: string; conflictPolicy: string; planTracks: RipPlanTrack[]; outputFormats: string[];
  embedArt: boolean; selectedCoverArt: CoverArtImage | null; playlistFormats: string[]; folderTemplate: string; fileTemplate: string; secureRipMode: boolean;
}

/** The plan sent with rip_disc, its fields in the engine's order. */
export function buildRipPlan(o: RipOptions): Record<string, unknown> {
  return {
    driveId: o.driveId,
    discId: o.toc.mbDiscId,
    outputRoot: o.outputRoot,
    conflictPolicy: o.conflictPolicy,
    tracks: o.planTracks,
    outputFormats: o.outputFormats,
    embedArt: o.embedArt,
    ...(o.selectedCoverArt?.url ? { selectedArtUrl: o.selectedCoverArt.url } : {}),
    playlistFormats: o.playlistFormats,
    folderTemplate: o.folderTemplate,
    fileTemplate: o.fileTemplate,
    secureRipMode: o.secureRipMode,
  };
}

/** "All done!" only for a run that finished with nothing failed and no error. */
export function resultTitle(failed: number, error: string | null): string {
  if (error === RIP_CANCELLED) return "Rip cancelled";
  if (error) return "Rip failed";
  return failed > 0 ? "Done - with some issues" : "All done!";
}

export function plural(n: number, word: string, suffix = "s"): string {
  return `${n.toLocaleString("en-US")} ${word}${n === 1 ? "" : suffix}`;
}

export interface RipFormatCard { id: string; title: string; subtitle: string; meta?: string; recommended?: boolean; formats: string[] }

export const CD_WAV_CARD: RipFormatCard = {
  id: "cd-wav",
  title: "Uncompressed WAV",
  subtitle: "Exact CD audio in the format the disc is ripped to. Same quality as FLAC, much larger files.",
  meta: "WAV",
  formats: ["wav"],
};

/** The simple mode's output cards: the audio cards with the WAV card right after the one that makes FLAC. */
export function ripFormatCards(cards: readonly RipFormatCard[]): RipFormatCard[] {
  const at = cards.findIndex((c) => c.formats[0] === "flac");
  return at < 0 ? [...cards, CD_WAV_CARD] : [...cards.slice(0, at + 1), CD_WAV_CARD, ...cards.slice(at + 1)];
}

/** A card is active when exactly one format is chosen and it is the card's first. */
export function isCardActive(card: RipFormatCard, formats: readonly string[]): boolean {
  return formats.length === 1 && formats[0] === card.formats[0];
}


/** The reason an Auto-rip album waits for review, as one short sentence (the raw detail stays out of the row). */
export function unmatchedReason(reason: string): string {
  return humanizeErrorMessage(reason).split("\n\n")[0];
}
