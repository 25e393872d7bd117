// Texts the player's screens share: counts by kind and the kind's own name.
import type { Translator, TranslationKey } from "../services/i18n";
import type { MediaKind } from "./media-kinds";
import type { TypeFilter } from "./library";

const COUNT_KEYS: Record<MediaKind, TranslationKey> = { audio: "player.count.audio", video: "player.count.video", image: "player.count.image" };
const KIND_KEYS: Record<MediaKind, TranslationKey> = { audio: "player.kind.audio", video: "player.kind.video", image: "player.kind.image" };
export const FILTER_KEYS: Record<TypeFilter, TranslationKey> = { all: "player.filter.all", audio: "player.filter.audio", video: "player.filter.video", image: "player.filter.image" };

/** "<n> audios", "1 video", ... */
export const countText = (t: Translator, kind: MediaKind, n: number) => t(COUNT_KEYS[kind], { count: n, n: n.toLocaleString() });

/** "Audio", "Video", "Image". */
export const kindText = (t: Translator, kind: MediaKind) => t(KIND_KEYS[kind]);
