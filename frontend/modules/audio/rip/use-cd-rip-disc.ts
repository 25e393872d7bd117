// The disc-rip wizard's drives and disc: finding the drives, reading a CD's table of contents or a DVD's
// titles, looking the CD up, and the chosen release's track plan.
import { ripState } from "../flow-state";
import { useCallback } from "react";
import { DESKTOP_ONLY_MESSAGE } from "../../../services/errors";
import { errorText, type Env } from "./rip-env";
import { buildRipPlanTracks, chooseCover, type DiscMatch, type DiscToc, type RipDrive, type RipPlanTrack } from "./rip-model";
import type { CdRipState } from "./use-cd-rip-state";

export function useCdRipDisc({ store, client, isDesktop, cdSettings, discogsToken }: Env, s: CdRipState) {
  const { setStep, drives, setDrives, setSelectedDriveIdRaw, setMediaKind, toc, setToc, matches,
    setMatches, setSelectedMatchIndex, setPlanTracksRaw, setSelectedCoverArtRaw, setDvdInfo,
    setDvdSelectedTitles, setRuntimeError, setIsLoading, dropReview } = s;

  const refreshDrives = useCallback(async () => {
    if (!client || !isDesktop) return setRuntimeError(DESKTOP_ONLY_MESSAGE);
    setRuntimeError(null);
    setIsLoading(true);
    try {
      const answer = await client.detectCdDrives({ refresh: true });
      const list: RipDrive[] = Array.isArray(answer?.drives) ? answer.drives : [];
      setDrives(list);
      if (list.length > 0 && !ripState(store).get("selectedDriveId")) setSelectedDriveIdRaw(list[0].id);
    } catch (e) {
      setRuntimeError(errorText(e));
    } finally {
      setIsLoading(false);
    }
  }, [client, isDesktop, store, setDrives, setRuntimeError, setSelectedDriveIdRaw]);

  const applyMatch = useCallback((match: DiscMatch | undefined, disc: DiscToc) => {
    dropReview();
    setPlanTracksRaw(match ? buildRipPlanTracks(match, disc) : []);
    setSelectedCoverArtRaw(chooseCover(match));
  }, [dropReview, setPlanTracksRaw, setSelectedCoverArtRaw]);

  /** Reads the selected drive, or selects `driveId` and reads that one. */
  const readDisc = useCallback(async (driveId?: string) => {
    const selectedDriveId = driveId ?? ripState(store).get("selectedDriveId");
    if (!selectedDriveId) return;
    if (!client || !isDesktop) return setRuntimeError(DESKTOP_ONLY_MESSAGE);
    if (driveId) {
      dropReview();
      setSelectedDriveIdRaw(driveId);
    }
    setRuntimeError(null);
    setStep("reading-disc");
    setIsLoading(true);
    try {
      let drive = drives.find((d) => d.id === selectedDriveId);
      if (drive && !drive.mediaType && drive.mediaPresent) {
        const answer = await client.detectCdDrives({ refresh: true });
        const list: RipDrive[] = Array.isArray(answer?.drives) ? answer.drives : [];
        setDrives(list);
        drive = list.find((d) => d.id === selectedDriveId);
      }
      if (drive?.mediaType === "dvd") {
        setMediaKind("dvd");
        const { info } = await client.probeDvd({ driveId: selectedDriveId });
        setDvdInfo(info);
        const main = info.titles.filter((t) => t.isMainFeature).map((t) => t.index);
        setDvdSelectedTitles(main.length > 0 ? main : info.titles.map((t) => t.index));
        setStep("select-dvd-titles");
        return;
      }
      setMediaKind("cd");
      const read = await client.readDisc({ driveId: selectedDriveId });
      const disc: DiscToc = read.toc;
      setToc(disc);
      setStep("identify");
      const token = discogsToken.trim();
      const found = await client.lookupDisc({
        toc: disc, includeDiscogs: token !== "", ...(token ? { discogsToken: token } : {}), preferredArtSize: cdSettings.preferredArtSize || "large",
      });
      const list: DiscMatch[] = Array.isArray(found?.matches) ? found.matches : [];
      setMatches(list);
      setSelectedMatchIndex(0);
      applyMatch(list[0], disc);
    } catch (e) {
      setRuntimeError(errorText(e));
      setStep("select-drive");
    } finally {
      setIsLoading(false);
    }
  }, [store, client, isDesktop, drives, discogsToken, cdSettings.preferredArtSize, applyMatch, dropReview, setSelectedDriveIdRaw, setDrives, setDvdInfo, setDvdSelectedTitles,
    setMatches, setMediaKind, setRuntimeError, setSelectedMatchIndex, setStep, setToc]);

  const chooseMatch = useCallback((index: number) => {
    if (!toc || !matches[index]) return;
    setSelectedMatchIndex(index);
    applyMatch(matches[index], toc);
  }, [toc, matches, applyMatch, setSelectedMatchIndex]);

  const updatePlanTrack = useCallback((number: number, patch: Partial<RipPlanTrack>) => {
    dropReview();
    setPlanTracksRaw((tracks) => tracks.map((t) => (t.number === number ? { ...t, ...patch } : t)));
  }, [dropReview, setPlanTracksRaw]);

  return { refreshDrives, readDisc, chooseMatch, updatePlanTrack };
}
