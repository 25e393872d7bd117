// Hooks over the audio module's records. Each use holds its own copy, loaded when it mounts and written
// back (repaired) at once; a change writes only the changed fields over what storage holds, and every
// other copy takes the stored record again, so the last change of a field wins and no copy reverts
// fields it did not touch.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  audioConvertSettingsSpec,
  cdSettingsSpec,
  clampCpuPercent,
  loadRecentItems,
  metadataEditorSettingsSpec,
  RECENT_ITEMS_KEY,
  rememberRecent,
  type AudioConvertSettings,
  type AudioRecentItem,
  type CdSettings,
  type CoverArtSize,
  type MetadataEditorSettings,
  type StoredConflictPolicy,
  type StoredSelfConvertPolicy,
} from "./stored-records";
import { notifyRecord, subscribeRecord, useStoredRecord, writeStoredJson } from "../../../kit/stored-record";

export function useAudioConvertSettings() {
  const { value: settings, update, reset } = useStoredRecord(audioConvertSettingsSpec);
  return useMemo(
    () => ({
      settings,
      setDedupeInputs: (v: boolean) => update({ dedupeInputs: v }),
      setDefaultConflictPolicy: (v: StoredConflictPolicy) => update({ defaultConflictPolicy: v }),
      setDefaultSelfConvertPolicy: (v: StoredSelfConvertPolicy) => update({ defaultSelfConvertPolicy: v }),
      setConvertWorkerCpuPercent: (v: number) => update({ convertWorkerCpuPercent: clampCpuPercent(v) }),
      /** Replaces the stored folder with the trimmed text; a blank text changes nothing. */
      setDefaultOutputDir: (v: string) => {
        const trimmed = v.trim();
        if (trimmed) update({ defaultOutputDir: trimmed });
      },
      setSavePlayableValidationFailures: (v: boolean) => update({ savePlayableValidationFailures: v }),
      setSkipJunkDirectories: (v: boolean) => update({ skipJunkDirectories: v }),
      reset: () => reset(),
      /** Fields that were checked already (a sanitised preset), written as they are. */
      applyPatch: (patch: Partial<AudioConvertSettings>) => update(patch),
    }),
    [settings, update, reset],
  );
}

export function useCdSettings() {
  const { value: settings, update, reset } = useStoredRecord(cdSettingsSpec);
  return useMemo(
    () => ({
      settings,
      setPreferredArtSize: (v: CoverArtSize) => update({ preferredArtSize: v }),
      setSecureRipMode: (v: boolean) => update({ secureRipMode: v }),
      setDefaultFolderTemplate: (v: string) => update({ defaultFolderTemplate: v }),
      setDefaultFileTemplate: (v: string) => update({ defaultFileTemplate: v }),
      setEmbedArtByDefault: (v: boolean) => update({ embedArtByDefault: v }),
      reset: (keep?: Partial<CdSettings>) => reset(keep),
    }),
    [settings, update, reset],
  );
}

export function useMetadataEditorSettings() {
  const { value: settings, update, reset } = useStoredRecord(metadataEditorSettingsSpec);
  return useMemo(
    () => ({
      settings,
      /** An empty text removes the field (the application's own user agent is sent). */
      setMusicBrainzUserAgent: (v: string) => update({ musicBrainzUserAgent: v === "" ? undefined : v } as Partial<MetadataEditorSettings>),
      setDefaultBackupOnInPlaceWrites: (v: boolean) => update({ defaultBackupOnInPlaceWrites: v }),
      reset: () => reset(),
    }),
    [settings, update, reset],
  );
}

export function useAudioRecentItems() {
  const origin = useRef({}).current;
  const [items, setItems] = useState<AudioRecentItem[]>(loadRecentItems);
  useEffect(() => {
    const loaded = loadRecentItems();
    writeStoredJson(RECENT_ITEMS_KEY, loaded);
    setItems(loaded);
    return subscribeRecord(RECENT_ITEMS_KEY, (from) => {
      if (from !== origin) setItems(loadRecentItems());
    });
  }, [origin]);
  // Each change starts from the stored list, for the same reason as the records above.
  const change = useCallback((edit: (list: AudioRecentItem[]) => AudioRecentItem[]) => {
    const next = edit(loadRecentItems());
    writeStoredJson(RECENT_ITEMS_KEY, next);
    notifyRecord(RECENT_ITEMS_KEY, origin);
    setItems(next);
  }, [origin]);
  return useMemo(
    () => ({
      items,
      remember: (kind: string, path: string, label?: string) => change((list) => rememberRecent(list, kind, path, label)),
      forget: (kind: string, path: string) => change((list) => list.filter((e) => !(e.kind === kind && e.path === path))),
      clear: (kind?: string) => change((list) => (kind === undefined ? [] : list.filter((e) => e.kind !== kind))),
      byKind: (kind: string) => items.filter((e) => e.kind === kind).sort((a, b) => b.lastUsedAt - a.lastUsedAt),
    }),
    [items, change],
  );
}
