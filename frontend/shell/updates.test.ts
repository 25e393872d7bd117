import { afterEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../host/testing";
import { subscribeNotifications, type ShellNotification } from "../services/notifications";
import {
  STARTUP_UPDATE_CHECK_KEY,
  checkForUpdate,
  installFailureMessage,
  isChannelUnpublished,
  runStartupUpdateCheck,
  updateErrorClass,
  updateErrorMessage,
  updateFailureSentence,
} from "./updates";

const HOST_INSTALL_REFUSAL =
  "Installing updates is not supported on Linux: the update was downloaded and its signature verified, but this build has no installer. Install the new version with your system's package tools.";

describe("updater failures", () => {
  it.each<[string, unknown, boolean]>([
    ["a 404 status member", { status: 404, message: "boom" }, true],
    ["a statusCode of 404", { statusCode: 404 }, true],
    ["the host's HTTP 404 text", "Release manifest request failed: https://x/latest.json answered HTTP status 404", true],
    ["an invalid release JSON", "Could not fetch a valid release JSON from the remote", true],
    ["a missing latest.json", new Error("latest.json not found on server"), true],
    ["no update available", "No updates available", true],
    ["503 together with not found", "503 Service Unavailable: not found", false],
    ["a 500 status beside a not-found text", { status: 500, message: "not found" }, false],
    ["a signature problem", "The update's signature could not be verified: not found key", false],
    ["a manifest without this platform", "the platform `linux-x86_64` was not found on the response `platforms` object", false],
    ["a DNS failure", "Could not resolve host: getaddrinfo ENOTFOUND api.example", false],
    ["a time-out", "Operation timed out after 30000 milliseconds, not found", false],
    ["anything else", "the manifest has no version", false],
  ])("%s: unpublished is %s", (_what, error, unpublished) => {
    expect(isChannelUnpublished(error)).toBe(unpublished);
  });

  it.each<[unknown, string]>([
    [new Error("  broken  "), "broken"],
    ["  text  ", "text"],
    [{ message: " member " }, "member"],
    [new Error("   "), "Could not check for updates."],
    [42, "Could not check for updates."],
  ])("the message of %j is %j", (error, message) => {
    expect(updateErrorMessage(error)).toBe(message);
  });

  it.each([
    ["Failed to fetch", "network"],
    ["connect ECONNREFUSED", "network"],
    ["request time out", "network"],
    ["HTTP status 403", "http"],
    ["weird", "unknown"],
  ])("classifies %j as %s", (message, errorClass) => {
    expect(updateErrorClass(message)).toBe(errorClass);
  });

  it.each([
    ["Network error while fetching https://updates.example/latest.json: Could not resolve host: updates.example", "Could not reach the update server. Check the internet connection and try again."],
    ["Network error while fetching https://u.example/x: Operation timed out after 30001 milliseconds with 0 bytes received", "Could not reach the update server. Check the internet connection and try again."],
    ["Could not fetch a valid release JSON from the remote (HTTP status 503 from https://u.example/latest.json)", "The update server did not answer as expected. Try again later."],
    ["The update's signature could not be verified: signature mismatch (ed25519)", "The update's signature could not be verified, so it was not installed."],
    ["the platform `linux-x86_64` was not found on the response `platforms` object", "No update is published for this system yet."],
    ["The release manifest's download URL http://u.example/a.tar does not use https", "The update information could not be read. Try again later."],
    ["The answer of https://u.example/latest.json is larger than allowed", "Could not check for updates."],
    ["The updater is not configured", "The updater is not configured"],
  ])("the failure %j reads %j", (raw, sentence) => {
    expect(updateFailureSentence(raw, "Could not check for updates.")).toBe(sentence);
  });

  it("an install failure shows the host's own sentence, else a fixed one", () => {
    expect(installFailureMessage(HOST_INSTALL_REFUSAL)).toBe(HOST_INSTALL_REFUSAL);
    expect(installFailureMessage(new Error("  disk full "))).toBe("disk full");
    expect(installFailureMessage(undefined)).toBe("Could not install the update.");
    expect(installFailureMessage({})).toBe("Could not install the update.");
  });
});

describe("checkForUpdate", () => {
  it("is unavailable outside the desktop shell without calling the host", async () => {
    const host = installMockHost({ desktop: false });
    expect(await checkForUpdate()).toEqual({ status: "unavailable" });
    expect(host.calls).toHaveLength(0);
  });

  it("maps the host's answers: no release, an offered release, an unpublished channel and an error", async () => {
    const host = installMockHost();
    host.handle("plugin:updater|check", () => null);
    expect(await checkForUpdate()).toEqual({ status: "up_to_date" });

    host.handle("plugin:updater|check", () => ({ rid: 7, currentVersion: "1.0.0", version: "  ", date: "", body: "   ", rawJson: {} }));
    const bare = await checkForUpdate();
    expect(bare.status === "available" && { ...bare.update, install: undefined }).toEqual({
      version: "unknown",
      notes: null,
      releaseDateMs: null,
      install: undefined,
    });

    host.handle("plugin:updater|check", () => ({ rid: 8, currentVersion: "1.0.0", version: "2.0.0", date: "2026-01-02T03:04:05Z", body: " Fixes ", rawJson: {} }));
    const full = await checkForUpdate();
    if (full.status !== "available") throw new Error("expected an offer");
    expect(full.update).toMatchObject({ version: "2.0.0", notes: "Fixes", releaseDateMs: Date.UTC(2026, 0, 2, 3, 4, 5) });
    host.handle("plugin:updater|download_and_install", () => {
      throw HOST_INSTALL_REFUSAL;
    });
    await expect(full.update.install()).rejects.toBe(HOST_INSTALL_REFUSAL);
    expect(host.callsOf("plugin:updater|download_and_install")[0].args).toEqual({ rid: 8 });

    host.handle("plugin:updater|check", () => {
      throw "Release manifest request failed: answered HTTP status 404";
    });
    expect(await checkForUpdate()).toEqual({ status: "channel_unpublished" });

    host.handle("plugin:updater|check", () => {
      throw "Release manifest request failed: answered HTTP status 503";
    });
    expect(await checkForUpdate()).toEqual({ status: "error", message: "The update server did not answer as expected. Try again later." });
  });
});

describe("runStartupUpdateCheck", () => {
  const seen: ShellNotification[] = [];
  let stop = () => {};
  afterEach(() => {
    stop();
    seen.length = 0;
  });

  it("runs one check for two quick triggers, announces the release and then stays quiet for the session", async () => {
    stop = subscribeNotifications((n) => seen.push(n));
    const host = installMockHost();
    host.handle("plugin:updater|check", () => ({ rid: 1, currentVersion: "1.0.0", version: "1.2.0", date: null, body: null, rawJson: {} }));
    await Promise.all([runStartupUpdateCheck(), runStartupUpdateCheck()]);
    await runStartupUpdateCheck();
    expect(host.callsOf("plugin:updater|check")).toHaveLength(1);
    expect(window.sessionStorage.getItem(STARTUP_UPDATE_CHECK_KEY)).toBe("1");
    expect(seen.map(({ level, source, message }) => ({ level, source, message }))).toEqual([
      { level: "warning", source: "Updates", message: "Version 1.2.0 is available. Open Settings to install." },
    ]);
  });

  it("leaves the flag unset after an error or outside the shell, so the next trigger checks again", async () => {
    stop = subscribeNotifications((n) => seen.push(n));
    installMockHost({ desktop: false });
    await runStartupUpdateCheck();
    expect(window.sessionStorage.getItem(STARTUP_UPDATE_CHECK_KEY)).toBeNull();

    const host = installMockHost();
    host.handle("plugin:updater|check", () => {
      throw "network unreachable";
    });
    await runStartupUpdateCheck();
    await runStartupUpdateCheck();
    expect(host.callsOf("plugin:updater|check")).toHaveLength(2);
    expect(window.sessionStorage.getItem(STARTUP_UPDATE_CHECK_KEY)).toBeNull();
    expect(seen).toEqual([]);

    host.handle("plugin:updater|check", () => {
      throw "HTTP status 404";
    });
    await runStartupUpdateCheck();
    expect(window.sessionStorage.getItem(STARTUP_UPDATE_CHECK_KEY)).toBe("1");
    expect(seen).toEqual([]);
  });

  it("treats unreadable session storage as no flag", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const host = installMockHost();
    host.handle("plugin:updater|check", () => null);
    await runStartupUpdateCheck();
    expect(host.callsOf("plugin:updater|check")).toHaveLength(1);
  });
});
