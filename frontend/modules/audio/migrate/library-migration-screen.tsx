// The "Migrate library" page: a library's XML export is chosen (picker or drop), its tracks are matched
// to files under the media folders, and the report lists every track with its match or the reason it
// has none, before the matched files go to Convert.
import { useMemo } from "react";
import { Button } from "../../../kit/button";
import { DataTable, type DataTableColumn } from "../../../kit/data-table";
import { PathLink } from "../../../kit/page-components";
import { PresetControls } from "../../../presets/preset-controls";
import { formatCount } from "../../../services/format";
import type { Translator } from "../../../services/i18n";
import { useT } from "../../../services/i18n-provider";
import { FileDropZone, useShellDragDrop } from "../../../wizard/drop-zone";
import { WizardStepFrame, type WizardNavBarProps } from "../../../wizard/frame";
import { hasDefaultModule } from "../../module-manifest";
import { matchedFiles, type LibraryMatch } from "./session";
import type { LibraryMigrationFlow, MigrationStep } from "./use-library-migration-flow";
import "./migrate.css";

const STEPS: readonly MigrationStep[] = ["import", "match", "report"];

/** The report's columns: the track, its artist, how it was matched, and its file or why there is none. */
export function matchColumns(t: Translator): DataTableColumn<LibraryMatch>[] {
  return [
    { id: "track", header: t("audio.migrate.col.track"), accessorFn: (m) => m.track?.name ?? "" },
    { id: "artist", header: t("audio.migrate.col.artist"), accessorFn: (m) => m.track?.artist || "-" },
    { id: "match", header: t("audio.migrate.col.match"), accessorFn: (m) => m.confidence ?? "", size: 180 },
    {
      id: "file",
      header: t("audio.migrate.col.file"),
      size: 420,
      accessorFn: (m) => m.inputFile || m.unresolvedReason || t("audio.migrate.unmatched"),
      cell: ({ row }) =>
        row.original.inputFile ? <PathLink path={row.original.inputFile} /> : <span className="migrate-reason">{row.original.unresolvedReason || t("audio.migrate.unmatched")}</span>,
    },
  ];
}

/** The wizard's nav bar for a step: back, the next action (busy while the flow reads or matches) and the hint. */
function useMigrationNav(flow: LibraryMigrationFlow, navigate: ((path: string) => void) | undefined): WizardNavBarProps {
  const t = useT();
  const { step, busy } = flow;
  const canSend = matchedFiles(flow.matchResult?.matches ?? []).length > 0;
  if (step === "import")
    return {
      ...(navigate && !hasDefaultModule() ? { back: { label: t("common.home"), onClick: () => navigate("/") } } : {}),
      next: {
        label: t("audio.migrate.nextMatch"),
        onClick: () => void flow.parseExport(),
        disabled: !flow.exportPath.trim(),
        busy,
        busyLabel: t("audio.migrate.reading"),
        blockingMessage: t("audio.migrate.readingMessage"),
        blockingDetail: t("audio.migrate.readingDetail"),
      },
      hint: flow.exportPath.trim() ? null : t("audio.migrate.hintImport"),
    };
  if (step === "match")
    return {
      back: { onClick: () => flow.setStep("import") },
      next: {
        label: t("audio.migrate.nextReview"),
        onClick: () => void flow.runMatch(),
        disabled: !flow.model,
        busy,
        busyLabel: t("audio.migrate.matching"),
        blockingMessage: t("audio.migrate.matchingMessage"),
        blockingDetail: t("audio.migrate.matchingDetail"),
      },
      hint: t("audio.migrate.hintMatch"),
    };
  return {
    back: { onClick: () => flow.setStep("match") },
    next: { label: t("audio.migrate.send"), onClick: () => flow.sendMatchedToConvert(navigate), disabled: !canSend },
    hint: t("audio.migrate.hintReport"),
  };
}

export function LibraryMigrationScreen({ flow, navigate }: { flow: LibraryMigrationFlow; navigate?: (path: string) => void }) {
  const t = useT();
  const { step, busy, acceptExportPath } = flow;
  useShellDragDrop((entries) => acceptExportPath(entries.find((e) => e.kind === "file" && e.path.toLowerCase().endsWith(".xml"))?.path ?? ""), step === "import");
  const nav = useMigrationNav(flow, navigate);
  const index = STEPS.indexOf(step);

  return (
    <div className="convert-wizard-route migrate-library">
      <PresetControls operation="audio.migrate" settings={{ outputFormat: flow.outputFormat }} disabled={busy} onApply={(s) => flow.setOutputFormat(String(s.outputFormat))} />
      <WizardStepFrame
        step={step}
        runtimeError={flow.error}
        chrome={{
          steps: STEPS.map((id) => ({ id: id === "import" ? "source" : id === "match" ? "output" : "review", label: t(`audio.migrate.step.${id}`) })),
          activeIndex: index,
          caption: t("audio.migrate.stepOf", { n: index + 1 }),
          heading: { title: t(`audio.migrate.heading.${step}`), subtitle: t(`audio.migrate.heading.${step}.subtitle`) },
          nav,
        }}
      >
        {step === "import" ? <ExportChoice flow={flow} /> : step === "match" ? <MediaRoots flow={flow} /> : flow.matchResult ? <MatchReport flow={flow} result={flow.matchResult} /> : null}
      </WizardStepFrame>
    </div>
  );
}

function ExportChoice({ flow }: { flow: LibraryMigrationFlow }) {
  const t = useT();
  return (
    <div className="migrate-import">
      <FileDropZone
        acceptedFileTypes={[".xml"]}
        maxFiles={1}
        hideSelectButton
        dropLabel={t("audio.migrate.dropLabel")}
        onOpen={() => void flow.pickExportFile()}
        onFilesSelected={(files) => {
          // In the desktop app the web view's own drop carries no path and comes with the window's drop
          // (above), which brings the path or refuses the file: only a drop with a path is taken here.
          const path = (files[0] as (File & { path?: string }) | undefined)?.path;
          if (path || !flow.isDesktopRuntime) flow.acceptExportPath(path ?? "");
        }}
        actions={
          <Button variant="outline" onClick={() => void flow.pickExportFile()}>
            {t("audio.migrate.choose")}
          </Button>
        }
        helperText={
          <>
            <span>{t("audio.migrate.helperKind")}</span>
            <br />
            <span>{t("audio.migrate.helperHow")}</span>
          </>
        }
      />
      {flow.exportPath ? (
        <p className="migrate-chosen" data-testid="migrate-export-path">
          <PathLink path={flow.exportPath} />
        </p>
      ) : null}
    </div>
  );
}

function MediaRoots({ flow }: { flow: LibraryMigrationFlow }) {
  const t = useT();
  return (
    <section className="migrate-roots">
      <p>{t("audio.migrate.rootsIntro")}</p>
      <Button variant="outline" onClick={() => void flow.pickMediaRoot()} disabled={flow.busy}>
        {t("audio.migrate.addRoot")}
      </Button>
      {flow.mediaRoots.length > 0 ? (
        <ul aria-label={t("audio.migrate.rootsLabel")} className="migrate-roots__list">
          {flow.mediaRoots.map((root) => (
            <li key={root}>
              <PathLink path={root} kind="folder" />
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

function MatchReport({ flow, result }: { flow: LibraryMigrationFlow; result: NonNullable<LibraryMigrationFlow["matchResult"]> }) {
  const t = useT();
  const columns = useMemo(() => matchColumns(t), [t]);
  const figures: [string, number][] = [
    [t("audio.migrate.matched"), result.matchedCount],
    [t("audio.migrate.unmatchedCount"), result.unmatchedCount],
    [t("audio.migrate.playlists"), flow.model?.playlists?.length ?? 0],
  ];
  return (
    <section className="migrate-report">
      <dl className="migrate-figures">
        {figures.map(([label, value]) => (
          <div key={label} className="migrate-figure">
            <dt>{label}</dt>
            <dd>{formatCount(value)}</dd>
          </div>
        ))}
      </dl>
      {flow.planResult ? (
        <p className="migrate-plan" data-testid="migrate-plan">
          {t("audio.migrate.plan", { planned: formatCount(flow.planResult.plannedCount), warnings: formatCount(flow.planResult.lossSummary?.libraryOnlyCount ?? 0) })}
        </p>
      ) : null}
      <DataTable
        className="migrate-table"
        columns={columns}
        data={result.matches}
        emptyMessage={t("audio.migrate.empty")}
        enableGlobalFilter
        globalFilterPlaceholder={t("audio.migrate.search")}
      />
    </section>
  );
}
