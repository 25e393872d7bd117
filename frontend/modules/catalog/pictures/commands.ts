// The organize program's pictures organiser commands and the records they carry.
import { command } from "../../../sidecar/commands";

export interface PictureModelStatus {
  state: string;
  message?: string | null;
}

export interface PictureAnalysisJob {
  id: string;
  /** "running", "complete", "failed", "cancelled", among others. */
  status: string;
  phase?: string;
  rootPaths?: string[];
  discovered?: number;
  eligible?: number;
  analyzed?: number;
  reused?: number;
  skipped?: number;
  failed?: number;
  remaining?: number;
  currentRoot?: string | null;
  message?: string | null;
  startedAt?: number | null;
  updatedAt?: number | null;
  finishedAt?: number | null;
  error?: string | null;
}

export interface PictureCollection {
  id: string;
  name: string;
}

export interface PictureItem {
  fileId: string;
  name: string;
  path: string;
  ext?: string;
  width?: number | null;
  height?: number | null;
  primaryCategory?: string | null;
  effectiveDate?: { yearMonth?: string | null; iso?: string | null; source?: string | null; confidence?: string | number | null } | null;
  scores?: { signals?: { label: string }[] }[];
}

export type PictureLabel = { fileId: string; collectionId: string; label: "positive" | "negative" };

export interface PictureCopyJob {
  id: string;
  /** "preflight_failed", "running", "completed", among others. */
  status: string;
  planned?: number;
  destinationRoot?: string;
  message?: string | null;
  freeBytes?: number | null;
  requiredBytes?: number | null;
  copied?: number;
  skipped?: number;
  failed?: number;
  resultsLogPath?: string | null;
}

export interface PictureCopyPlanItem {
  id: string;
  sourcePath: string;
  destinationPath: string;
  collision?: string;
  reason?: string;
}

export type PictureCopyLayout = "primary_category" | "collection_folders";

type Page = { collectionId: string; offset: number; limit: 48 };
type Listing = { items: PictureItem[]; total: number };

export const PICTURE_COMMANDS = {
  pictureModelStatus: command<Record<string, never> | undefined, { status: PictureModelStatus }>("picture_model_status"),
  pictureInstallModel: command<{ sourcePath: string }, { status: PictureModelStatus }>("picture_install_model"),
  pictureStartAnalysis: command<{ rootPaths: string[] }, { job: PictureAnalysisJob }>("picture_start_analysis"),
  pictureCancelAnalysis: command<{ jobId: string } | undefined, { job: PictureAnalysisJob }>("picture_cancel_analysis"),
  pictureGetAnalysisJob: command<Record<string, never> | undefined, { job: PictureAnalysisJob | null }>("picture_get_analysis_job"),
  pictureListCollections: command<Record<string, never> | undefined, { collections: PictureCollection[] }>("picture_list_collections"),
  pictureListItems: command<Page | undefined, Listing>("picture_list_items"),
  pictureSemanticSearch: command<Page & { query: string }, Listing & { mode: string; message?: string | null }>("picture_semantic_search"),
  pictureSetLabels: command<{ labels: PictureLabel[] }>("picture_set_labels"),
  pictureBuildCopyPlan: command<
    { destinationRoot: string; layout: PictureCopyLayout; collisionPolicy: "rename"; collectionIds: string[]; fileIds?: string[] },
    { job: PictureCopyJob; items: PictureCopyPlanItem[]; blockedReason?: string | null }
  >("picture_build_copy_plan"),
  pictureApplyCopyPlan: command<{ jobId: string }, { job: PictureCopyJob }>("picture_apply_copy_plan"),
  pictureUndoCopy: command<{ jobId: string }, { job: PictureCopyJob }>("picture_undo_copy"),
};
