// The audio module's two credentials (the record database's personal token used by CD lookups, the
// fingerprint service's key used by the tag editor) live in the desktop's credential store, reached
// through the shell's "module_secret_*" commands. Earlier builds kept them in the clear inside the
// CD and tag-editor records in local storage; such a value is moved to the store once and removed
// from local storage.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, isDesktopRuntime } from "../../../host/core";
import { notifyRecord, readStoredJson, writeStoredJson } from "../../../kit/stored-record";
import type { Translator } from "../../../services/i18n";
import { useT } from "../../../services/i18n-provider";

export type AudioSecretName = "audio.discogs-token" | "audio.acoustid-key";
export const DISCOGS_TOKEN: AudioSecretName = "audio.discogs-token";
export const ACOUSTID_KEY: AudioSecretName = "audio.acoustid-key";

/** Longest value kept (a longer one is refused before it is sent). */
export const SECRET_MAX_LENGTH = 200;


/** Where each credential used to be stored in the clear: the record keys (current and legacy) and field. */
const CLEARTEXT_PLACES: readonly { name: AudioSecretName; keys: readonly string[]; field: string }[] = [
  { name: DISCOGS_TOKEN, keys: ["vorn-audio.cd-settings.v1", "vorn-game-audio.cd-settings.v1"], field: "discogsToken" },
  { name: ACOUSTID_KEY, keys: ["vorn-audio.metadata-editor-settings.v1", "vorn-game-audio.metadata-editor-settings.v1"], field: "acoustIdApiKey" },
];

function userText(error: unknown, t: Translator): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  return text === "CREDENTIAL_STORE_UNAVAILABLE" || text === "" ? t("audio.secret.storeUnavailable") : text === "CREDENTIAL_INVALID" ? t("audio.secret.tooLong") : text;
}

export async function readAudioSecret(name: AudioSecretName): Promise<string | null> {
  const value = await invoke<unknown>("module_secret_get", { name });
  return typeof value === "string" && value !== "" ? value : null;
}

/** Stores the value; an empty value deletes the entry. */
export async function writeAudioSecret(name: AudioSecretName, value: string): Promise<void> {
  if (value === "") await invoke("module_secret_delete", { name });
  else await invoke("module_secret_set", { name, value });
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/**
 * Moves credentials found in local storage into the credential store. A value is taken from the first
 * place that holds one (the current record before the legacy one) and stored unless the store already
 * holds a value; every place is then cleared of the field. A value the store refuses stays where it
 * was, to be moved on a later run; a value the records would drop anyway (blank or too long) is only
 * cleared. Runs in the desktop app only.
 */
export async function moveCleartextSecrets(): Promise<void> {
  if (!isDesktopRuntime()) return;
  for (const place of CLEARTEXT_PLACES) {
    const holders = place.keys.map((key) => ({ key, record: readStoredJson(key) })).filter((h) => isRecord(h.record) && place.field in (h.record as object));
    if (holders.length === 0) continue;
    const found = holders.map((h) => (h.record as Record<string, unknown>)[place.field]).find((v): v is string => typeof v === "string" && v.length >= 1 && v.length <= SECRET_MAX_LENGTH);
    try {
      if (found !== undefined && (await readAudioSecret(place.name)) === null) await writeAudioSecret(place.name, found);
    } catch {
      continue;
    }
    // Removed from what storage holds now: a screen may have changed the record meanwhile.
    for (const { key } of holders) {
      const fresh = readStoredJson(key);
      if (!isRecord(fresh) || !(place.field in fresh)) continue;
      const { [place.field]: _dropped, ...rest } = fresh;
      writeStoredJson(key, rest);
      notifyRecord(key, null);
    }
  }
}

let moving: Promise<void> | null = null;
/** The move, run once per page life (the panel and the module's screens call it when they load). */
export function moveCleartextSecretsOnce(): Promise<void> {
  moving ??= moveCleartextSecrets().catch(() => undefined);
  return moving;
}

/** Forgets that the move ran (tests only). */
export function resetSecretMoveForTests(): void {
  moving = null;
}

export type SecretFieldState = { status: "loading" | "ready" | "saving" | "unavailable"; error: string | null };

/**
 * One credential for an editing field: its value as loaded (after the move), the text being typed and
 * `commit`, which stores the typed text as typed when it differs from the stored one. What the user
 * typed is never replaced by a load that finishes after it, and `commit` takes the field's own text
 * when given it: a key typed and left at once (Tab, a quick paste) is saved before the page has drawn it.
 */
export function useAudioSecret(name: AudioSecretName) {
  const t = useT();
  const [stored, setStored] = useState("");
  const [draft, setDraftState] = useState("");
  const [state, setState] = useState<SecretFieldState>(() => ({ status: isDesktopRuntime() ? "loading" : "unavailable", error: null }));
  const live = useRef(true);
  const storedNow = useRef("");
  const draftNow = useRef("");
  const typed = useRef(false);
  const setDraft = useCallback((value: string) => {
    typed.current = true;
    draftNow.current = value;
    setDraftState(value);
  }, []);
  const keep = useCallback((value: string) => {
    storedNow.current = value;
    draftNow.current = value;
    setStored(value);
    setDraftState(value);
  }, []);
  useEffect(() => {
    live.current = true;
    if (!isDesktopRuntime()) return;
    void moveCleartextSecretsOnce()
      .then(() => readAudioSecret(name))
      .then(
        (value) => {
          if (!live.current) return;
          storedNow.current = value ?? "";
          setStored(value ?? "");
          if (!typed.current) keep(value ?? "");
          setState({ status: "ready", error: null });
        },
        (error: unknown) => live.current && setState({ status: "ready", error: userText(error, t) }),
      );
    return () => {
      live.current = false;
    };
  }, [name, t, keep]);

  const save = useCallback(
    async (value: string) => {
      if (!isDesktopRuntime()) {
        setState({ status: "unavailable", error: t("audio.secret.desktopOnly") });
        return;
      }
      if (value.length > SECRET_MAX_LENGTH) {
        setState({ status: "ready", error: t("audio.secret.maxLength", { max: SECRET_MAX_LENGTH }) });
        return;
      }
      setState({ status: "saving", error: null });
      try {
        await writeAudioSecret(name, value);
        if (!live.current) return;
        typed.current = false;
        keep(value);
        setState({ status: "ready", error: null });
      } catch (error) {
        if (live.current) setState({ status: "ready", error: userText(error, t) });
      }
    },
    [name, t, keep],
  );
  const commit = useCallback(
    (value: string = draftNow.current) => (value === storedNow.current ? Promise.resolve() : save(value)),
    [save],
  );
  return { value: stored, draft, setDraft, commit, save, state };
}
