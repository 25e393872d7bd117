// The audio source step's own panels: the notice of files that share a name across formats in one
// folder (the same-name rule decides which of them a batch converts), and "Resume previous batch", the
// jobs the audio engine kept that still have files not converted.
import { Trash2Icon } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import { Button } from "../../kit/button";
import { CheckboxField } from "../../kit/checkbox-field";
import { DataTable, type DataTableColumn } from "../../kit/data-table";
import { Dialog, DialogClose, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle } from "../../kit/dialog";
import { PathDisplayRoot, pathRelativeToRoot, usePathDisplayRoot } from "../../kit/path-display";
import { SettingsSectionCard } from "../../kit/page-components";
import { toUserErrorMessage } from "../../services/errors";
import { useT } from "../../services/i18n-provider";
import { lookupByFolder, type ConvertSourceEntry } from "../../wizard/records";
import "./controls/controls.css";

// ---- same-name siblings ----

export interface SameNameGroup {
  kept: string;
  dropped: string[];
}

/** What the engine would leave out of a batch of these files as second copies of one recording. */
export type SameNameGrouper = (paths: readonly string[]) => Promise<SameNameGroup[]>;

const lastSeparator = (path: string) => Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));

/** The group key of a path: its folder (as written) and its name without the last extension, lower-cased. */
function siblingKey(path: string): string {
  const cut = lastSeparator(path);
  const name = path.slice(cut + 1);
  const dot = name.lastIndexOf(".");
  return (path.slice(0, cut + 1) + (dot > 0 ? name.slice(0, dot) : name)).toLowerCase();
}

/**
 * The files that share their name (without the extension) with another file of their folder: the only
 * ones the engine is asked about, since only they can be one recording in several formats.
 */
export function sameNameCandidates(paths: readonly string[]): string[] {
  const counts = new Map<string, number>();
  for (const path of paths) counts.set(siblingKey(path), (counts.get(siblingKey(path)) ?? 0) + 1);
  return paths.filter((path) => (counts.get(siblingKey(path)) ?? 0) > 1);
}

/** The engine's answer as groups; anything that is not one is left out. */
export function readSameNameGroups(answer: unknown): SameNameGroup[] {
  const list = (answer as { droppedInputs?: unknown } | null)?.droppedInputs;
  if (!Array.isArray(list)) return [];
  return list.flatMap((g) => {
    const { kept, dropped } = (g ?? {}) as { kept?: unknown; dropped?: unknown };
    if (typeof kept !== "string" || !Array.isArray(dropped)) return [];
    const paths = dropped.filter((d): d is string => typeof d === "string");
    return paths.length > 0 ? [{ kept, dropped: paths }] : [];
  });
}

const isMidi = (path: string) => /\.midi?$/i.test(path);

/** The included files of the sources, in source order: file entries and the files found in folder entries. */
export function includedSourceFiles(
  entries: readonly ConvertSourceEntry[],
  discovered: Readonly<Record<string, string[]>>,
  isIncluded: (path: string) => boolean,
  searchFormats: readonly string[],
): string[] {
  const passes = (path: string) => path !== "" && (searchFormats.includes("midi") || !isMidi(path)) && isIncluded(path);
  return entries.flatMap((entry) => (entry.kind === "file" ? [entry.path] : (lookupByFolder(discovered, entry.path) ?? [])).filter(passes));
}

interface SiblingRow {
  path: string;
  skipped: boolean;
}

function SiblingPathCell({ path }: { path: string }) {
  const root = usePathDisplayRoot();
  return <span title={path}>{pathRelativeToRoot(root, path)}</span>;
}

/**
 * The notice of same-named files: the engine tells which of them a batch converts once (one recording in
 * several formats, lengths within a second) and which are recordings of their own; the notice says so
 * before the batch is prepared. Without the engine it says nothing.
 */
export function SameNameSiblingNotice({
  files,
  dedupeInputs,
  setDedupeInputs,
  group,
}: {
  files: readonly string[];
  dedupeInputs: boolean;
  setDedupeInputs: (on: boolean) => void;
  group: SameNameGrouper | null;
}) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const candidates = useMemo(() => sameNameCandidates(files), [files]);
  const asked = candidates.join("\n");
  const [answer, setAnswer] = useState<{ asked: string; groups: SameNameGroup[] }>({ asked: "", groups: [] });
  useEffect(() => {
    if (!group || candidates.length === 0) return;
    let live = true;
    group(candidates).then(
      (groups) => live && setAnswer({ asked, groups }),
      () => live && setAnswer({ asked, groups: [] }),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- asked names the candidates
  }, [group, asked]);
  const groups = useMemo(() => (group && answer.asked === asked && candidates.length > 0 ? answer.groups : []), [group, answer, asked, candidates.length]);
  const skippedFileCount = groups.reduce((n, g) => n + g.dropped.length, 0);
  const siblingFileCount = skippedFileCount + groups.length;
  const rows = useMemo<SiblingRow[]>(() => groups.flatMap((g) => [{ path: g.kept, skipped: false }, ...g.dropped.map((path) => ({ path, skipped: dedupeInputs }))]), [groups, dedupeInputs]);
  const columns = useMemo<DataTableColumn<SiblingRow>[]>(
    () => [
      { id: "file", header: t("audio.siblings.file"), accessorFn: (r: SiblingRow) => r.path, cell: ({ row }: { row: { original: SiblingRow } }) => <SiblingPathCell path={row.original.path} /> },
      { id: "plan", header: t("audio.siblings.plan"), accessorFn: (r: SiblingRow) => (r.skipped ? t("audio.siblings.willSkip") : t("audio.siblings.willConvert")) },
    ],
    [t],
  );
  if (siblingFileCount === 0) return null;
  const n = (value: number) => value.toLocaleString("en-US");
  return (
    <div className="audio-siblings" data-testid="same-name-siblings">
      <span>
        {t("audio.siblings.line", { n: n(siblingFileCount) })}
        {dedupeInputs ? t("audio.siblings.skipped", { count: skippedFileCount, n: n(skippedFileCount) }) : t("audio.siblings.convertingAll")}
      </span>
      <Button size="xs" variant="outline" onClick={() => setOpen(true)}>
        {t("audio.siblings.review")}
      </Button>
      <Dialog open={open} onOpenChange={setOpen}>
        <DialogPopup>
          <DialogHeader>
            <DialogTitle>{t("audio.siblings.title")}</DialogTitle>
            <DialogDescription>{t("audio.siblings.description")}</DialogDescription>
          </DialogHeader>
          <DialogPanel>
            <CheckboxField variant="inline" label={t("audio.siblings.convertAll")} checked={!dedupeInputs} onChange={(e) => setDedupeInputs(!e.target.checked)} />
            <PathDisplayRoot paths={rows.map((r) => r.path)}>
              <DataTable
                columns={columns}
                data={rows}
                getRowId={(r) => r.path}
                emptyMessage={t("audio.siblings.empty")}
                virtualizationThreshold={50}
                enableGlobalFilter={rows.length > 20}
                globalFilterPlaceholder={t("audio.siblings.filter")}
              />
            </PathDisplayRoot>
          </DialogPanel>
          <DialogFooter>
            <DialogClose render={<Button />}>{t("audio.siblings.done")}</DialogClose>
          </DialogFooter>
        </DialogPopup>
      </Dialog>
    </div>
  );
}

// ---- "Resume previous batch" ----

/** A job the audio engine kept, as `list_jobs` answers it. */
export interface SavedAudioJob {
  jobId: string;
  state: string;
  createdAt: string;
  summary: { total: number; completed: number; failed: number };
  /** The files not converted yet: failed, or never started (a file a compress kept as it was is done). */
  incompleteCount?: number;
  /** The screen's operation that ran the job ("convert" when the record does not say). */
  operation?: string;
}

export interface AudioJobsClient {
  listJobs(payload: unknown): Promise<unknown>;
  deleteJob(payload: unknown): Promise<unknown>;
}

/** The files of a saved job not converted yet: failed, or never started. */
export function remainingOf(job: SavedAudioJob): number {
  if (typeof job.incompleteCount === "number") return Math.max(0, job.incompleteCount);
  return Math.max(0, (Number(job.summary?.total) || 0) - (Number(job.summary?.completed) || 0));
}

/**
 * The jobs of `operation` (convert or compress) that still have files to convert: not the one running
 * now, with files failed or never started.
 */
export function unfinishedJobs(answer: unknown, operation: string): SavedAudioJob[] {
  const jobs = (answer as { jobs?: unknown } | null)?.jobs;
  if (!Array.isArray(jobs)) return [];
  return (jobs as SavedAudioJob[]).filter(
    (j) => typeof j?.jobId === "string" && j.state !== "running" && (j.operation ?? "convert") === operation && (Number(j.summary?.total) || 0) > 0 && remainingOf(j) > 0,
  );
}

/**
 * The part of a saved job's id that tells it apart in its title. The engine's ids are "job-", the second
 * the job was made and a random part: their first characters are the same for every job of weeks, so
 * the title takes the last eight.
 */
export function jobShortId(jobId: string): string {
  return jobId.replace(/^job-/, "").slice(-8);
}

export function JobHistoryPanel({
  client,
  operation,
  isResuming,
  resume,
}: {
  client: AudioJobsClient | null;
  operation: string;
  isResuming: boolean;
  resume: (jobId: string, remaining: number) => Promise<boolean>;
}) {
  const t = useT();
  const [jobs, setJobs] = useState<SavedAudioJob[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busyJob, setBusyJob] = useState<string | null>(null);
  const reload = useCallback(async () => {
    if (!client) return setJobs([]);
    try {
      setJobs(unfinishedJobs(await client.listJobs({ limit: 25 }), operation));
      setError(null);
    } catch (e) {
      setError(toUserErrorMessage(e, "job-history-list"));
    }
  }, [client, operation]);
  useEffect(() => {
    void reload();
  }, [reload]);

  if (jobs.length === 0 && !error) return null;
  const act = async (jobId: string, work: () => Promise<boolean>) => {
    setBusyJob(jobId);
    try {
      if (await work()) await reload();
    } finally {
      setBusyJob(null);
    }
  };
  const remove = (jobId: string) =>
    act(jobId, async () => {
      try {
        await client?.deleteJob({ jobId });
        return true;
      } catch (e) {
        setError(toUserErrorMessage(e, "job-history-delete"));
        return false;
      }
    });
  const n = (value: number) => value.toLocaleString("en-US");
  return (
    <SettingsSectionCard title={t("audio.jobs.title")} description={t("audio.jobs.unfinished", { count: jobs.length, n: n(jobs.length) })}>
      {error ? <p className="text-sm text-destructive">{error}</p> : null}
      <ul className="audio-job-history" data-testid="audio-job-history">
        {jobs.map((job) => {
          const remaining = remainingOf(job);
          const started = new Date(job.createdAt);
          const disabled = busyJob === job.jobId || isResuming;
          return (
            <li key={job.jobId} className="audio-job-history__job">
              <span className="flex flex-col">
                <strong>{t("audio.jobs.job", { id: jobShortId(job.jobId) })}</strong>
                <span className="text-sm text-muted-foreground">
                  {t("audio.jobs.remaining", { remaining: n(remaining), total: n(job.summary.total) })}
                  {job.summary.failed > 0 ? t("audio.jobs.failed", { n: n(job.summary.failed) }) : ""}
                  {t("audio.jobs.started", { when: Number.isNaN(started.getTime()) ? job.createdAt : started.toLocaleString() })}
                </span>
              </span>
              <span className="flex gap-2">
                <Button size="icon-sm" variant="ghost" aria-label={t("audio.jobs.delete")} title={t("audio.jobs.delete")} disabled={disabled} onClick={() => void remove(job.jobId)}>
                  <Trash2Icon aria-hidden="true" />
                </Button>
                <Button size="sm" variant="outline" disabled={disabled} onClick={() => void act(job.jobId, () => resume(job.jobId, remaining))}>
                  {t("audio.jobs.resume")}
                </Button>
              </span>
            </li>
          );
        })}
      </ul>
    </SettingsSectionCard>
  );
}

// ---- recent folders ----

/** Where a run read from: the first folder source, else the first file source, else "". */
export function convertSourcePath(entries: readonly ConvertSourceEntry[]): string {
  return (entries.find((e) => e.kind === "folder") ?? entries.find((e) => e.kind === "file"))?.path ?? "";
}

/** The places recent runs used, offered again as one click each (the newest first). */
export function RecentFolders({ title, items, onChoose }: { title: string; items: readonly { path: string; label: string }[]; onChoose: (path: string) => void }) {
  if (items.length === 0) return null;
  return (
    <div className="audio-recent" role="group" aria-label={title}>
      <span className="text-sm text-muted-foreground">{title}</span>
      {items.slice(0, 5).map((item) => (
        <Button key={item.path} size="xs" variant="outline" title={item.path} onClick={() => onChoose(item.path)}>
          {item.label}
        </Button>
      ))}
    </div>
  );
}
