// The one preview volume of the product: kept in local storage, shared live by every player of the page
// and applied to media elements on a cubic curve.
import { useCallback, useSyncExternalStore } from "react";
import { PageStorage } from "../services/settings-store";

export const SHELL_AUDIO_VOLUME_KEY = "vorn-suite.shell-audio-volume";
export const DEFAULT_SHELL_AUDIO_VOLUME = 0.6;

const clampVolume = (value: number) => Math.min(1, Math.max(0, value));

/** The element volume for a preview volume: its cube (0.6 plays at 0.216). */
export function volumeToGain(volume: number): number {
  const v = clampVolume(Number.isFinite(volume) ? volume : DEFAULT_SHELL_AUDIO_VOLUME);
  return v * v * v;
}

/** Kept when storage refuses a write, so the page still uses the value the user chose. */
let unsaved: number | null = null;
const listeners = new Set<() => void>();

export function readShellAudioVolume(): number {
  if (unsaved !== null) return unsaved;
  let text: string | null = null;
  try {
    text = PageStorage.get(SHELL_AUDIO_VOLUME_KEY);
  } catch {
    return DEFAULT_SHELL_AUDIO_VOLUME;
  }
  if (text === null || text.trim() === "") return DEFAULT_SHELL_AUDIO_VOLUME;
  const value = Number(text);
  return Number.isFinite(value) ? clampVolume(value) : DEFAULT_SHELL_AUDIO_VOLUME;
}

export function writeShellAudioVolume(value: number): void {
  if (!Number.isFinite(value)) return;
  const volume = clampVolume(value);
  try {
    PageStorage.set(SHELL_AUDIO_VOLUME_KEY, String(volume));
    unsaved = null;
  } catch {
    unsaved = volume;
  }
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The shared volume and its setter; every user of the hook follows a change at once. */
export function useShellAudioVolume(): { volume: number; setVolume: (value: number) => void } {
  const volume = useSyncExternalStore(subscribe, readShellAudioVolume, () => DEFAULT_SHELL_AUDIO_VOLUME);
  const setVolume = useCallback((value: number) => writeShellAudioVolume(value), []);
  return { volume, setVolume };
}
