// One apply's result: its counts, what cannot be undone, and the undo of each journal it wrote; and
// the applies of earlier runs (also one cut short by a crash) that can still be undone.
import { useEffect, useState } from "react";
import { Button } from "../../kit/button";
import { PathLink } from "../../kit/page-components";
import { formatDateTime } from "../../services/format";
import { useT } from "../../services/i18n-provider";
import { catalogEngineApi, type UndoJournalKind, type UndoableApply } from "./catalog-engine";
import { catalogErrorText, type CatalogTextKey } from "./catalog-messages";
import { undoOutcomeText } from "./tools";

const KIND_LABEL: Record<UndoJournalKind, CatalogTextKey> = {
  dedupe: "catalog.tab.dedupe",
  junk: "catalog.tab.junk",
  plan: "catalog.undo.kindPlan",
  loudness: "catalog.tab.loudness",
  "trim-silence": "catalog.tab.trim_silence",
  rename: "catalog.tab.rename",
  metadata: "catalog.tab.metadata",
};

type UndoOutcome = { text: string; errors: string[] };

/**
 * The undo of one journal at a time: the journal being undone (null when none) and what the last undo
 * did. `onReverted` hears every answer, `onUndone` only one that put something back.
 */
function useJournalUndo(onUndone?: () => void, onReverted?: (journalPath: string, failed: number) => void) {
  const t = useT();
  const [busy, setBusy] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<UndoOutcome | null>(null);
  const undo = async (journalPath: string) => {
    setBusy(journalPath);
    try {
      const r = await catalogEngineApi.revertApplyJournal({ journalPath });
      setOutcome({ text: undoOutcomeText(r, t), errors: r.errors ?? [] });
      onReverted?.(journalPath, r.failed);
      if (r.reverted > 0) onUndone?.();
    } catch (e) {
      setOutcome({ text: "", errors: [catalogErrorText(e, "cleanup-undo", t)] });
    } finally {
      setBusy(null);
    }
  };
  return { busy, outcome, undo };
}

function UndoOutcomeLines({ outcome }: { outcome: UndoOutcome | null }) {
  if (!outcome) return null;
  return (
    <div role="status" className="catalog-undo__outcome">
      {outcome.text ? <p>{outcome.text}</p> : null}
      {outcome.errors.length > 0 ? <p className="whitespace-pre-line text-destructive">{outcome.errors.join("\n")}</p> : null}
    </div>
  );
}

export interface UndoPanelProps {
  applied: number;
  failed: number;
  skipped: number;
  undoJournalPath?: string;
  undoJournalPaths?: string[];
  undoLabel?: string;
  error?: string | null;
  recoveryErrors?: string[];
  irreversibleCount?: number;
  /** A line under the counts (what the engine checked before acting). */
  note?: string | null;
  /** Called once an undo has run (in whole or in part), for the lists to show the files where they are. */
  onUndone?: () => void;
}

export function CatalogUndoPanel({ applied, failed, skipped, undoJournalPath, undoJournalPaths, undoLabel, error, recoveryErrors = [], irreversibleCount = 0, note, onUndone }: UndoPanelProps) {
  const t = useT();
  const journals = undoJournalPaths && undoJournalPaths.length > 0 ? undoJournalPaths : undoJournalPath ? [undoJournalPath] : [];
  const { busy: undoing, outcome, undo } = useJournalUndo(onUndone);
  const busy = undoing !== null;
  const reversible = applied - irreversibleCount;
  return (
    <div className="catalog-undo" data-testid="catalog-undo-panel">
      <p className="font-medium">
        {t("catalog.undo.result", { applied, failed, skipped })}
        {irreversibleCount > 0 ? ` ${t("catalog.undo.irreversible", { count: irreversibleCount })}` : ""}
      </p>
      {note ? <p className="text-sm text-muted-foreground">{note}</p> : null}
      {journals.map((journal) => (
        <div key={journal} className="catalog-row">
          <span className="text-sm">
            {t("catalog.undo.journal")} <PathLink path={journal} />
          </span>
          {irreversibleCount >= applied ? null : (
            <Button size="sm" variant="outline" disabled={busy} onClick={() => void undo(journal)}>
              {busy ? t("catalog.undo.undoing") : irreversibleCount > 0 ? t("catalog.undo.reversible", { count: reversible }) : (undoLabel ?? t("catalog.undo.changes"))}
            </Button>
          )}
        </div>
      ))}
      <UndoOutcomeLines outcome={outcome} />
      {recoveryErrors.map((line, i) => (
        <p key={i} className="text-sm text-destructive ph-no-capture">
          {line}
        </p>
      ))}
      {error ? <p className="text-sm text-destructive">{error}</p> : null}
    </div>
  );
}

/**
 * The applies of the given kinds that a run before this screen opened left undoable, newest first,
 * each with its tool, its time and its undo. Read once when the screen opens, so that an apply made
 * here shows in its tool's own result panel only.
 */
export function EarlierAppliesPanel({ kinds, onUndone }: { kinds: readonly UndoJournalKind[]; onUndone?: () => void }) {
  const t = useT();
  const [applies, setApplies] = useState<UndoableApply[]>([]);
  // An apply undone in whole leaves the list.
  const { busy, outcome, undo } = useJournalUndo(onUndone, (journalPath, failed) => {
    if (failed === 0) setApplies((list) => list.filter((j) => j.journalPath !== journalPath));
  });
  const kindKey = kinds.join(",");
  useEffect(() => {
    let live = true;
    catalogEngineApi.listUndoJournals({}).then(
      (a) => live && setApplies((a.journals ?? []).filter((j) => (kindKey.split(",") as string[]).includes(j.kind))),
      // An engine without the list offers nothing more than the result panels do.
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [kindKey]);
  if (applies.length === 0 && !outcome) return null;
  return (
    <div className="catalog-undo" data-testid="catalog-earlier-applies">
      <p className="font-medium">{t("catalog.undo.earlierTitle")}</p>
      {applies.map((j) => {
        const reversible = j.changes - j.irreversibleCount;
        return (
          <div key={j.journalPath} className="catalog-row">
            <span className="text-sm">
              {t("catalog.undo.earlierLine", { tool: t(KIND_LABEL[j.kind]), when: formatDateTime(j.createdAt), count: j.changes })}
              {j.recovered ? ` ${t("catalog.undo.earlierInterrupted")}` : ""} <PathLink path={j.journalPath} />
            </span>
            {reversible > 0 ? (
              <Button size="sm" variant="outline" disabled={busy !== null} onClick={() => void undo(j.journalPath)}>
                {busy === j.journalPath ? t("catalog.undo.undoing") : t("catalog.undo.earlierUndo", { count: reversible })}
              </Button>
            ) : null}
          </div>
        );
      })}
      <UndoOutcomeLines outcome={outcome} />
    </div>
  );
}
