/**
 * Benchmark page of the data table (built by `npm run build:bench` into dist-bench/, never into dist/).
 *
 * Modes, chosen by the query string:
 *   (none)     the data table with 50,000 generated rows (`?rows=N` for another count)
 *   ?empty     an empty React root: the baseline for the figures below, measured the same way
 *   ?scroller  a plain scroll area of the table's size and look holding 2,000 lines of text, no table:
 *              what scrolling that much of the window costs by itself in this web view
 *   ?review=<folder>&out=<folder>
 *              the convert wizard's review of the folder's WAV files planned to MP3 by the real audio
 *              engine (beside the shell): scanned, prepared with the rows left out of the answer, and
 *              paged in from the engine as the wizard does, then shown by the wizard's review step
 *   ?tags      the tag editor's sheet over 10,000 rows (`?tags&rows=N` for another count), its rows
 *              answered at once by a stand-in for the engine
 *
 * The page fills `window.__bench` once the first render has reached the screen:
 *   __bench.mode             "table" | "empty" | "scroller" | "review" | "tags"
 *   __bench.rowCount         rows handed to the table (0 in the empty mode)
 *   __bench.windows          pages of rows asked of the engine (review mode)
 *   __bench.error            why the review could not be loaded (review mode), else absent
 *   __bench.ready            true once the figures below are set
 *   __bench.whenReady()      Promise<void>, resolved when ready
 *   __bench.dataMs           time spent generating the rows (ms); in review mode, scanning, preparing and
 *                            paging the rows in from the engine
 *   __bench.mountMs          from the root's render call to the first animation frame after the first
 *                            commit (ms): the cost of building and drawing the first render
 *   __bench.firstRenderMs    from navigation start (performance time origin) to that same frame (ms):
 *                            what a user waits for, loading and generating included
 *   __bench.renderedRowCount()  body rows currently placed in the table or sheet (spacer rows not counted)
 *
 * A driver loads the page, waits for `window.__bench && window.__bench.ready`, reads the figures, then
 * scrolls the mode's scroll area frame by frame and times the frames (bench/bench_page.mjs), counting
 * placed rows with `renderedRowCount`.
 */
import { useLayoutEffect, useMemo } from "react";
import { createRoot } from "react-dom/client";
import { DataTable, type DataTableColumn } from "../kit";
import { audioConvertEngine } from "../modules/audio/convert-engine";
import { audioEngine } from "../modules/audio/audio-engine";
import type { HeldPlans } from "../wizard/convert-flow/convert-engine-contract";
import { loadPlanRows } from "../wizard/convert-flow/plan-progress";
import type { ReviewRow } from "../wizard/records";
import { ReviewStep } from "../wizard/review-step";
import { DEFAULT_TAG_COLUMNS } from "../modules/audio/metadata/tag-ops";
import { TagTableEditor } from "../modules/audio/metadata/tag-table";
import type { MetadataEditorFlow } from "../modules/audio/metadata/use-metadata-flow";
import "./bench.css";

interface BenchRow {
  id: string;
  index: number;
  name: string;
  folder: string;
  format: string;
  sizeBytes: number;
  durationSec: number;
}

interface BenchApi {
  mode: "table" | "empty" | "scroller" | "review" | "tags";
  rowCount: number;
  windows?: number;
  error?: string;
  ready: boolean;
  whenReady: () => Promise<void>;
  dataMs: number;
  mountMs: number;
  firstRenderMs: number;
  renderedRowCount: () => number;
}

declare global {
  interface Window {
    __bench?: BenchApi;
  }
}

const DEFAULT_ROWS = 50_000;
const FORMATS = ["flac", "mp3", "wav", "ogg", "m4a", "opus"];
const WORDS = ["north", "amber", "quiet", "river", "signal", "harbor", "violet", "echo", "summit", "lantern", "drift", "meadow"];

function generateRows(count: number): BenchRow[] {
  const rows = new Array<BenchRow>(count);
  let seed = 0x2f6b3d1;
  const next = () => {
    seed = (seed * 1_103_515_245 + 12_345) >>> 0;
    return seed;
  };
  for (let i = 0; i < count; i += 1) {
    const a = WORDS[next() % WORDS.length];
    const b = WORDS[next() % WORDS.length];
    rows[i] = {
      id: `row-${i}`,
      index: i,
      name: `${a} ${b} ${i}.${FORMATS[i % FORMATS.length]}`,
      folder: `/home/user/Music/${a}/${b}`,
      format: FORMATS[i % FORMATS.length],
      sizeBytes: next() % 80_000_000,
      durationSec: next() % 3600,
    };
  }
  return rows;
}

const COLUMNS: DataTableColumn<BenchRow>[] = [
  { accessorKey: "index", header: "#", size: 80 },
  { accessorKey: "name", header: "Name", size: 280 },
  { accessorKey: "folder", header: "Folder", size: 280 },
  { accessorKey: "format", header: "Format", size: 90 },
  { accessorKey: "sizeBytes", header: "Size", size: 120, cell: ({ getValue }) => `${((getValue() as number) / 1_048_576).toFixed(1)} MB` },
  {
    accessorKey: "durationSec",
    header: "Length",
    size: 100,
    cell: ({ getValue }) => {
      const seconds = getValue() as number;
      return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
    },
  },
];

const params = new URLSearchParams(window.location.search);
const mode: BenchApi["mode"] = params.has("empty") ? "empty" : params.has("scroller") ? "scroller" : params.has("review") ? "review" : params.has("tags") ? "tags" : "table";
const requestedRows = Number.parseInt(params.get("rows") ?? "", 10);
const rowCount = mode !== "table" && mode !== "tags" ? 0 : Number.isFinite(requestedRows) && requestedRows >= 0 ? requestedRows : mode === "tags" ? 10_000 : DEFAULT_ROWS;

function renderedRowCount(): number {
  if (mode === "tags") return document.querySelectorAll(".tag-grid-row:not(.tag-grid-header)").length;
  return document.querySelectorAll(".data-table tbody tr:not(.data-table-spacer)").length -
    document.querySelectorAll(".data-table tbody td.data-table-empty").length;
}

let markReady: () => void = () => {};
const readyPromise = new Promise<void>((resolve) => {
  markReady = resolve;
});

const api: BenchApi = {
  mode,
  rowCount,
  ready: false,
  whenReady: () => readyPromise,
  dataMs: 0,
  mountMs: 0,
  firstRenderMs: 0,
  renderedRowCount,
};
window.__bench = api;

let mountStart = 0;

function useFirstFrame() {
  useLayoutEffect(() => {
    requestAnimationFrame(() => {
      const now = performance.now();
      api.mountMs = now - mountStart;
      api.firstRenderMs = now;
      api.ready = true;
      markReady();
    });
  }, []);
}

function EmptyPage() {
  useFirstFrame();
  return <div />;
}

function TablePage({ data }: { data: BenchRow[] }) {
  useFirstFrame();
  return (
    <main className="flex h-full flex-col gap-3 p-4">
      <h1 className="text-lg font-semibold">Data table benchmark</h1>
      <DataTable columns={COLUMNS} data={data} getRowId={(row) => row.id} enableGlobalFilter showTableMeta emptyMessage="No rows." />
    </main>
  );
}

const SCROLLER_LINES = 2_000;

function ScrollerPage() {
  useFirstFrame();
  return (
    <main className="flex h-full flex-col gap-3 p-4">
      <h1 className="text-lg font-semibold">Scroll area benchmark</h1>
      <div className="data-table-scroll data-table-scroll--virtualized" style={{ fontSize: 13 }}>
        {Array.from({ length: SCROLLER_LINES }, (_, i) => (
          <div key={i} style={{ height: 32, lineHeight: "32px", padding: "0 10px", whiteSpace: "nowrap" }}>
            {`${i}  north amber ${i}.flac  /home/user/Music/north/amber  flac  12.5 MB  3:25`}
          </div>
        ))}
      </div>
    </main>
  );
}

function ReviewPage({ rows }: { rows: ReviewRow[] }) {
  useFirstFrame();
  return (
    <main className="flex h-full flex-col gap-3 p-4">
      <ReviewStep
        reviewRows={rows}
        pendingRowsCount={0}
        outputFormatsCount={1}
        isPreparingBatch={false}
        reviewWorkerCount={8}
        sourceEntryCount={1}
        searchFormatsCount={1}
        reviewTable={{ formatEncodingSummary: () => "Quality 6/10" }}
      />
    </main>
  );
}

/** The folder's WAV files planned to MP3 by the audio engine, paged in as the convert wizard does. */
async function loadReview(folder: string, out: string): Promise<ReviewRow[]> {
  const engine = audioConvertEngine(audioEngine.api, { runContext: () => ({}), runSettings: () => ({}), listFolder: async () => [] });
  try {
    const scanned = (await engine.scan({ folders: [folder], extensions: [".wav"], formats: ["wav"] }))[folder];
    if (!scanned?.files) throw new Error(scanned?.error ?? "the folder was not scanned");
    const answer = await engine.plan({ files: scanned.files.map((path) => ({ path, root: folder })), outputPath: out, outputFormats: ["mp3"], preserveStructure: true, inputFormats: ["wav"] });
    const plans = engine.plans!;
    let windows = 0;
    const counted: HeldPlans = { ...plans, rows: (request) => ((windows += 1), plans.rows(request)) };
    const rows = await loadPlanRows(answer, counted, () => undefined);
    api.windows = windows;
    return rows;
  } finally {
    // The rows are the page's now; the engine is not left running behind the measurement.
    await audioEngine.client().shutdown();
  }
}

// The sheet's flow with every row read: a tag session's rows, made on request.
function tagSheetFlow(total: number): MetadataEditorFlow {
  const view = (index: number) => ({
    index, path: `/home/user/Music/north/amber ${index}.flac`, status: "ready", format: "flac", warnings: [], selected: true,
    cells: Object.fromEntries(DEFAULT_TAG_COLUMNS.map((c) => [c, { original: `${c} ${index}`, current: `${c} ${index}`, dirty: false }])),
  });
  return {
    visibleTotal: total, total, columns: [...DEFAULT_TAG_COLUMNS], allSelected: true, dataVersion: 0, getRowView: view,
    ensureWindow: () => {}, toggleRowSelected: () => {}, toggleAllSelected: () => {}, setCellValue: () => {}, sortBy: async () => {},
  } as unknown as MetadataEditorFlow;
}

function TagsPage({ total }: { total: number }) {
  useFirstFrame();
  const flow = useMemo(() => tagSheetFlow(total), [total]);
  return (
    <main className="flex h-full flex-col gap-3 p-4">
      <h1 className="text-lg font-semibold">Tag sheet benchmark</h1>
      <TagTableEditor flow={flow} />
    </main>
  );
}

const root = createRoot(document.getElementById("root")!);
const dataStart = performance.now();
if (mode === "review") {
  void loadReview(params.get("review") ?? "", params.get("out") ?? "").then(
    (rows) => {
      api.dataMs = performance.now() - dataStart;
      api.rowCount = rows.length;
      mountStart = performance.now();
      root.render(<ReviewPage rows={rows} />);
    },
    (error: unknown) => {
      api.error = error instanceof Error ? error.message : String(error);
      api.ready = true;
      markReady();
    },
  );
} else {
  const data = mode === "table" ? generateRows(rowCount) : [];
  api.dataMs = performance.now() - dataStart;
  mountStart = performance.now();
  root.render(
    mode === "empty" ? <EmptyPage /> : mode === "scroller" ? <ScrollerPage /> : mode === "tags" ? <TagsPage total={rowCount} /> : <TablePage data={data} />,
  );
}
