// The records the organize program's pictures organiser commands carry.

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
