// One apply's result: its counts, what cannot be undone, and the undo of each journal it wrote.
import { useState } from "react";
import { Button } from "../../kit/button";
import { PathLink } from "../../kit/page-components";
import { useT } from "../../services/i18n-provider";
import { catalogEngineApi } from "./engine";
import { catalogErrorText } from "./texts";
import { undoOutcomeText } from "./tools";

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
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<{ text: string; errors: string[] } | null>(null);
  const reversible = applied - irreversibleCount;
  const undo = async (journalPath: string) => {
    setBusy(true);
    try {
      const r = await catalogEngineApi.revertApplyJournal({ journalPath });
      setOutcome({ text: undoOutcomeText(r, t), errors: r.errors ?? [] });
      if (r.reverted > 0) onUndone?.();
    } catch (e) {
      setOutcome({ text: "", errors: [catalogErrorText(e, "cleanup-undo", t)] });
    } finally {
      setBusy(false);
    }
  };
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
      {outcome ? (
        <div role="status" className="catalog-undo__outcome">
          {outcome.text ? <p>{outcome.text}</p> : null}
          {outcome.errors.length > 0 ? <p className="whitespace-pre-line text-destructive">{outcome.errors.join("\n")}</p> : null}
        </div>
      ) : null}
      {recoveryErrors.map((line, i) => (
        <p key={i} className="text-sm text-destructive ph-no-capture">
          {line}
        </p>
      ))}
      {error ? <p className="text-sm text-destructive">{error}</p> : null}
    </div>
  );
}
