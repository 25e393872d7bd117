// A settings card holding one table of what an engine reports it can do: a header row and a row per entry.
import { SettingsSectionCard } from "./page-components";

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
