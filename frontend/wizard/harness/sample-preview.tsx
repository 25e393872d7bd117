// The harness's sample preview of one planned output: the source plays, a quality change renders a
// sample through the engine (the newest change wins), and "Apply" sets the quality on the outputs the
// chosen scope covers, parking it for unticked files so they get it when they come back.
import { useEffect, useState } from "react";
import { Button } from "../../kit/button";
import { Dialog, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle } from "../../kit/dialog";
import { Slider } from "../../kit/slider";
import { MediaPreview } from "../../preview";
import { pathBaseName } from "../../services/paths";
import { EncodingApplyToSelect } from "../apply-to-select";
import { applySampleEncoding, encodingScopeCounts, type EncodingApplyScope, type OverrideMap } from "../overrides";
import { useLatestWinsPreviewRequest } from "../preview-queue";
import type { ReviewRow } from "../records";
import type { ConvertEngine } from "../convert-flow/engine";

/** A harness row's own quality, when one was set for it. */
export type QualityRow = ReviewRow & { outputQuality?: number };

export const DEFAULT_QUALITY = 6;

export interface SamplePreviewProps {
  row: QualityRow | null;
  rows: readonly QualityRow[];
  excludedPaths: readonly string[];
  overrides: OverrideMap;
  engine: ConvertEngine;
  onClose: () => void;
  onApply: (rows: QualityRow[], overrides: Map<string, unknown>) => void;
}

export function SamplePreviewDialog({ row, rows, excludedPaths, overrides, engine, onClose, onApply }: SamplePreviewProps) {
  return (
    <Dialog open={row !== null} onOpenChange={(open: boolean) => (open ? undefined : onClose())}>
      {row ? <SamplePreviewBody key={row.id} row={row} rows={rows} excludedPaths={excludedPaths} overrides={overrides} engine={engine} onClose={onClose} onApply={onApply} /> : null}
    </Dialog>
  );
}

function SamplePreviewBody({ row, rows, excludedPaths, overrides, engine, onClose, onApply }: SamplePreviewProps & { row: QualityRow }) {
  const [quality, setQuality] = useState(row.outputQuality ?? DEFAULT_QUALITY);
  const [committed, setCommitted] = useState(row.outputQuality ?? DEFAULT_QUALITY);
  const [scope, setScope] = useState<EncodingApplyScope>("this-file");
  const queue = useLatestWinsPreviewRequest<number>({
    request: async (q) => {
      await engine.preview({ inputFile: row.inputFile, outputFormat: row.outputFormat, quality: q });
      return true;
    },
    onCommitted: setCommitted,
  });
  const { cancelQueued } = queue;
  // A sample still rendering when the dialog closes is never committed.
  useEffect(() => cancelQueued, [cancelQueued]);
  const counts = encodingScopeCounts({ targetInputFile: row.inputFile, outputFormat: row.outputFormat, planRows: rows, excludedPaths });
  const format = row.outputFormat.toUpperCase();

  const apply = () => {
    const applied = applySampleEncoding(rows, overrides, { row, scope, excludedPaths, encoding: committed, patch: (r) => ({ ...r, outputQuality: committed }) });
    onApply(applied.rows, applied.overrides);
    onClose();
  };

  return (
    <DialogPopup className="sample-preview">
      <DialogHeader>
        <DialogTitle>Preview {pathBaseName(row.inputFile)}</DialogTitle>
        <DialogDescription>Change the quality to hear a new sample, then choose which outputs take it.</DialogDescription>
      </DialogHeader>
      <DialogPanel>
        <div className="sample-preview__body">
          <MediaPreview path={row.inputFile} compact />
          <label className="sample-preview__quality">
            <span>Quality</span>
            <Slider
              aria-label="Sample quality"
              min={1}
              max={10}
              step={1}
              value={quality}
              onValueChange={(v: number | readonly number[]) => {
                const next = Array.isArray(v) ? (v as number[])[0] : (v as number);
                setQuality(next);
                queue.enqueue(next);
              }}
            />
            <span className="sample-preview__value">{quality}/10</span>
          </label>
          <p className="sample-preview__status" role="status">
            {queue.isQueuedPreviewing ? "Rendering a sample…" : `Sample ready at quality ${committed}/10.`}
          </p>
          <EncodingApplyToSelect value={scope} counts={counts} formatLabel={format} onValueChange={setScope} />
        </div>
      </DialogPanel>
      <DialogFooter>
        <Button variant="outline" onClick={onClose}>
          Close
        </Button>
        <Button disabled={queue.isQueuedPreviewing} onClick={apply}>
          Apply
        </Button>
      </DialogFooter>
    </DialogPopup>
  );
}
