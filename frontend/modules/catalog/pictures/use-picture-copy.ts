// The organiser's copy: the destination and layout, the plan built for the chosen pictures (or the
// whole collection), applying it after the user confirms, and undoing a finished copy.
import { useState } from "react";
import { useT } from "../../../services/i18n-provider";
import { useRememberedDirectory } from "../../../services/native";
import { catalogEngineApi } from "../catalog-engine";
import type { PictureCopyJob, PictureCopyLayout, PictureCopyPlanItem } from "./organizer-records";
import { copyConfirmText, copyPlanRequest, plannedCount, type OrganizerStatus } from "./organizer-state";
import type { PictureGallery } from "./use-picture-gallery";

export function usePictureCopy({ setStage, setError, guarded }: OrganizerStatus, { collectionId, selected }: PictureGallery, ask: (question: string) => Promise<boolean>) {
  const t = useT();
  const [destination, setDestination] = useRememberedDirectory("catalog.pictures-organizer.destination");
  const [layout, setLayout] = useState<PictureCopyLayout>("primary_category");
  const [copyJob, setCopyJob] = useState<PictureCopyJob | null>(null);
  const [planItems, setPlanItems] = useState<PictureCopyPlanItem[]>([]);

  const buildPlan = () => {
    if (!destination.trim()) return setError(t("catalog.pictures.chooseDestination"));
    return guarded(async () => {
      setError(null);
      const answer = await catalogEngineApi.pictureBuildCopyPlan(copyPlanRequest(destination, layout, collectionId, [...selected]));
      setCopyJob(answer.job);
      setPlanItems(answer.items ?? []);
      if (answer.blockedReason) setError(answer.blockedReason);
      setStage("plan");
    });
  };
  const applyPlan = async () => {
    if (!copyJob || copyJob.status === "preflight_failed") return;
    const count = plannedCount(copyJob, planItems);
    if (!(await ask(copyConfirmText(count, copyJob.destinationRoot ?? destination.trim(), t)))) return;
    await guarded(async () => {
      setCopyJob((await catalogEngineApi.pictureApplyCopyPlan({ jobId: copyJob.id })).job);
      setStage("results");
    });
  };
  const undoCopy = () => copyJob && guarded(async () => setCopyJob((await catalogEngineApi.pictureUndoCopy({ jobId: copyJob.id })).job));

  return { destination, setDestination, layout, setLayout, copyJob, planItems, buildPlan, applyPlan, undoCopy };
}

export type PictureCopy = ReturnType<typeof usePictureCopy>;
