import { act, renderHook, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { installMockHost, type MockHost } from "../../../host/testing";
import { useCdSettings, useMetadataEditorSettings } from "./hooks";
import { ACOUSTID_KEY, DISCOGS_TOKEN, moveCleartextSecrets, resetSecretMoveForTests, useAudioSecret } from "./secrets";
import { translateEn } from "../../../services/i18n";

const CD = "vorn-audio.cd-settings.v1";
const CD_LEGACY = "vorn-game-audio.cd-settings.v1";
const META = "vorn-audio.metadata-editor-settings.v1";
const put = (key: string, value: unknown) => window.localStorage.setItem(key, JSON.stringify(value));
const get = (key: string) => JSON.parse(window.localStorage.getItem(key) ?? "null") as unknown;

/** A host with an in-memory credential store; `down` makes every store call fail as the shell does. */
function keyring(host: MockHost, initial: Record<string, string> = {}) {
  const secrets = { ...initial };
  const state = { down: false };
  const guard = () => {
    if (state.down) throw "CREDENTIAL_STORE_UNAVAILABLE";
  };
  host.handle("module_secret_get", (a) => (guard(), secrets[String(a.name)] ?? null));
  host.handle("module_secret_set", (a) => {
    guard();
    secrets[String(a.name)] = String(a.value);
    return null;
  });
  host.handle("module_secret_delete", (a) => {
    guard();
    delete secrets[String(a.name)];
    return null;
  });
  return { secrets, state };
}

describe("audio credentials", () => {
  beforeEach(() => resetSecretMoveForTests());

  it("moves clear-text values into the credential store once and removes them from local storage", async () => {
    const host = installMockHost();
    const ring = keyring(host);
    put(CD, { discogsToken: "tok-1", secureRipMode: false });
    put(CD_LEGACY, { discogsToken: "older", embedArtByDefault: false });
    put(META, { acoustIdApiKey: "k".repeat(201), defaultBackupOnInPlaceWrites: true });

    await moveCleartextSecrets();
    expect(ring.secrets).toEqual({ [DISCOGS_TOKEN]: "tok-1" });
    expect(get(CD)).toEqual({ secureRipMode: false });
    expect(get(CD_LEGACY)).toEqual({ embedArtByDefault: false });
    // A key the record would drop anyway (too long) is only removed.
    expect(get(META)).toEqual({ defaultBackupOnInPlaceWrites: true });

    // Nothing left to move: a second run sends nothing to the store.
    const before = host.calls.length;
    await moveCleartextSecrets();
    expect(host.calls.length).toBe(before);
  });

  it("a screen that writes its copy of a record before the move does not lose the stored value", async () => {
    const host = installMockHost();
    const ring = keyring(host);
    put(CD, { discogsToken: "tok", secureRipMode: false });
    put(META, { acoustIdApiKey: "key" });
    const cd = renderHook(() => useCdSettings());
    renderHook(() => useMetadataEditorSettings());
    const moving = moveCleartextSecrets();
    // A change made while the move waits on the store stays.
    act(() => cd.result.current.setEmbedArtByDefault(false));
    await act(() => moving);
    expect(ring.secrets).toEqual({ [DISCOGS_TOKEN]: "tok", [ACOUSTID_KEY]: "key" });
    expect(get(CD)).toMatchObject({ secureRipMode: false, embedArtByDefault: false });
    expect(get(CD)).not.toHaveProperty("discogsToken");
    expect(cd.result.current.settings).not.toHaveProperty("discogsToken");
    expect(get(META)).not.toHaveProperty("acoustIdApiKey");
  });

  it("never replaces a value the store already holds, and keeps the clear text when the store is down", async () => {
    const host = installMockHost();
    const ring = keyring(host, { [ACOUSTID_KEY]: "newer" });
    put(META, { acoustIdApiKey: "stale" });
    put(CD, { discogsToken: "tok" });
    ring.state.down = true;
    await moveCleartextSecrets();
    expect(get(CD)).toEqual({ discogsToken: "tok" });
    expect(get(META)).toEqual({ acoustIdApiKey: "stale" });

    ring.state.down = false;
    await moveCleartextSecrets();
    expect(ring.secrets).toEqual({ [ACOUSTID_KEY]: "newer", [DISCOGS_TOKEN]: "tok" });
    expect(get(META)).toEqual({});
  });

  it("the field hook loads after the move, saves typed text, deletes on empty, and shows a failed save", async () => {
    const host = installMockHost();
    const ring = keyring(host);
    put(CD, { discogsToken: "from-storage" });
    const hook = renderHook(() => useAudioSecret(DISCOGS_TOKEN));
    await waitFor(() => expect(hook.result.current.state.status).toBe("ready"));
    expect(hook.result.current.value).toBe("from-storage");

    act(() => hook.result.current.setDraft("typed"));
    await act(() => hook.result.current.commit());
    expect(ring.secrets[DISCOGS_TOKEN]).toBe("typed");

    ring.state.down = true;
    act(() => hook.result.current.setDraft("lost?"));
    await act(() => hook.result.current.commit());
    expect(hook.result.current.state.error).toBe(translateEn("audio.secret.storeUnavailable"));
    expect(hook.result.current.value).toBe("typed");

    ring.state.down = false;
    await act(() => hook.result.current.save(""));
    expect(ring.secrets).toEqual({});
    expect(host.callsOf("module_secret_set").every((c) => c.args.name === DISCOGS_TOKEN)).toBe(true);
  });

  it("a key typed and left before the page redraws is saved, and a late load never replaces it", async () => {
    const host = installMockHost();
    const ring = keyring(host, { [ACOUSTID_KEY]: "stored" });
    let release = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    host.handle("module_secret_get", async (a) => (await gate, ring.secrets[String(a.name)] ?? null));
    const hook = renderHook(() => useAudioSecret(ACOUSTID_KEY));
    // Typed while the stored value is still on its way; the load then lands.
    act(() => hook.result.current.setDraft("typed-early"));
    release();
    await waitFor(() => expect(hook.result.current.state.status).toBe("ready"));
    expect(hook.result.current.draft).toBe("typed-early");
    expect(hook.result.current.value).toBe("stored");

    // Typing and leaving the field in one go: the commit runs before any redraw.
    await act(async () => {
      hook.result.current.setDraft("typed-key-42");
      await hook.result.current.commit();
    });
    expect(ring.secrets[ACOUSTID_KEY]).toBe("typed-key-42");
    // The field's own text wins over a draft the page has not drawn yet.
    await act(() => hook.result.current.commit("from-the-field"));
    expect(ring.secrets[ACOUSTID_KEY]).toBe("from-the-field");
  });

  it("outside the desktop app nothing is moved and the field says why it cannot save", async () => {
    installMockHost({ desktop: false });
    put(CD, { discogsToken: "tok" });
    await moveCleartextSecrets();
    expect(get(CD)).toEqual({ discogsToken: "tok" });
    const hook = renderHook(() => useAudioSecret(DISCOGS_TOKEN));
    expect(hook.result.current.state.status).toBe("unavailable");
  });
});
