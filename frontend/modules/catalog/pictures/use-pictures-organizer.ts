// The pictures organiser's state and flow: the stage shown, the busy flag and the error line shared by
// every action, and the three parts of the work (analysis, gallery, copy) wired to them.
import { useCallback, useState } from "react";
import { useT } from "../../../services/i18n-provider";
import { useConfirm } from "../confirm";
import { catalogErrorText } from "../catalog-messages";
import { usePictureAnalysis } from "./use-picture-analysis";
import { usePictureCopy } from "./use-picture-copy";
import { usePictureGallery } from "./use-picture-gallery";
import type { OrganizerStatus, Stage } from "./organizer-state";

const messageOf = (error: unknown) => (error instanceof Error ? error.message : typeof error === "string" ? error : "");

export function usePicturesOrganizer() {
  const t = useT();
  const { ask, dialog } = useConfirm();
  const [stage, setStage] = useState<Stage>("analyze");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const fail = useCallback((e: unknown) => setError(messageOf(e) || catalogErrorText(e, "catalog-pictures", t)), [t]);
  const guarded = async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };
  const status: OrganizerStatus = { setStage, setBusy, setError, fail, guarded };

  const analysis = usePictureAnalysis(status);
  const gallery = usePictureGallery(status, stage);
  const copy = usePictureCopy(status, gallery, ask);
  return { dialog, stage, setStage, busy, error, setError, analysis, gallery, copy };
}
