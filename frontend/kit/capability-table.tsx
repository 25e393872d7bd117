// What an engine reports it can do, on a module's settings page: asked once, and a settings card holding
// one table of it (a header row and a row per entry).
import { useEffect, useState } from "react";
import { toUserErrorMessage } from "../services/errors";
import { SettingsSectionCard } from "./page-components";

/**
 * The engine's capabilities once `ask` answered, or the sentence of its failure (`context` names the page
 * in it); nothing is asked without `ask` (outside the desktop app). `ask` is asked once: pass a stable one.
 */
export function useEngineCapabilities<T>(ask: (() => Promise<T>) | null, context: string) {
  const [caps, setCaps] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!ask) return;
    let live = true;
    ask()
      .then((answer) => live && setCaps(answer))
      .catch((e: unknown) => live && setError(toUserErrorMessage(e, context)));
    return () => {
      live = false;
    };
  }, [ask, context]);
  return { caps, error };
}

export function CapabilityTable({ caption, head, rows }: { caption: string; head: string[]; rows: string[][] }) {
  return (
    <SettingsSectionCard title={caption}>
      <table className="w-full text-sm">
        <thead>
          <tr>
            {head.map((h) => (
              <th key={h} className="text-left font-medium text-muted-foreground">
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r[0]}>
              {r.map((c, i) => (
                <td key={i}>{c}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </SettingsSectionCard>
  );
}
