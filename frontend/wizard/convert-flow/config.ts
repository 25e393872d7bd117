// What a module tells the convert flow about itself: its formats, its presets, its texts and how its
// rows take an encoding override. Everything else about converting is the shared flow's.
import type { ReactNode } from "react";
import type { Translator } from "../../services/i18n";
import type { FormatModule } from "../../formats/formats.generated";
import type { CompressTexts } from "../mode";
import type { PresetOperation } from "../../presets/schema";
import type { ConvertOperation } from "../records";
import type { ResultRow, ReviewRow } from "../records";
import type { ResultColumnOptions, ResultsWording } from "../results-step";
import type { FormatPresetCard } from "../output-step";
import type { OverrideMap } from "../overrides";
import type { PreviewFallbackLoader } from "../../preview/media-preview";

/** What the sample dialog of the review step gets (a module's own dialog renders it). */
export interface SampleDialogProps {
  row: ReviewRow | null;
  rows: readonly ReviewRow[];
  excludedPaths: readonly string[];
  overrides: OverrideMap;
  onClose: () => void;
  onApply: (rows: ReviewRow[], overrides: Map<string, unknown>) => void;
}

/** What the review's findings notice is given: the findings, the review and the actions it may offer. */
export interface FindingsNoticeProps {
  findings: unknown;
  rows: readonly ReviewRow[];
  mode: string;
  /** The module's own settings of this batch (what the run will do to every output). */
  settings: Readonly<Record<string, unknown>>;
  pendingConflictCount: number;
  /** One decision for every output still waiting on a conflict. */
  onDecideAllPending: (decision: "rename" | "skip" | "overwrite") => void;
  /** Picks another output folder and plans the batch again for it. */
  onChangeOutputFolder: () => void;
  failuresAcknowledged: boolean;
  onAcknowledge: () => void;
  onDrop: () => void;
}

export interface ConvertFindings {
  /** Why the findings hold the start ("blocker", or "row-failures" until answered), or null. */
  holdsStart(findings: unknown, rows: readonly ReviewRow[], failuresAcknowledged: boolean): "blocker" | "row-failures" | null;
  /** The rows whose files will fail: "Drop from batch" skips them. */
  failingRowIds(findings: unknown): ReadonlySet<string>;
  notice(props: FindingsNoticeProps): ReactNode;
}

export interface ConvertFlowConfig {
  /** The module id: the operation context, the scan texts and the step hints name it. */
  module: FormatModule;
  operation: ConvertOperation;
  /** What the output step says compressing keeps (without it: the files' type and pixel size). */
  compressTexts?: CompressTexts;
  /** Remembers the last picked folders under `<memoryKey>.source-files` and the like. */
  memoryKey: string;
  /** Each input format and its extensions; folder scans and the file count take the chosen ones. */
  inputFormats: Readonly<Record<string, readonly string[]>>;
  /** Input formats a scan leaves out until the user picks them. */
  inputFormatsOffByDefault?: readonly string[];
  /**
   * The input group whose extensions are chosen one by one (the audio module's additional formats): it
   * is no chip of its own; the flow keeps the chosen extensions under "otherInputExtensions", all of
   * them at first, and names the group to the engine while any is chosen.
   */
  additionalFormatsGroup?: string;
  /** The output formats a new wizard starts with (and takes again when it is left with none). */
  defaultOutputFormats?: readonly string[];
  /**
   * The engine settles conflicts by the module's stored policies when it plans, leaving a row pending
   * only where the policy is to ask: the review asks about those (advanced mode); simple mode renames
   * them. The wizard then offers no conflict choices of its own.
   */
  conflictsFromEngine?: boolean;
  /** Told the folder the user picked as the save folder (a module that remembers it as its default). */
  onOutputFolderPicked?(path: string): void;
  /** The simple mode's start button, by the number of files it will convert; without it, "Convert". */
  convertLabel?(count: number): string;
  /**
   * The batch starts from the source step: the wizard is always in simple mode and has no output step
   * and no review; its start plans and runs at once, every conflicting output taking a free name. The
   * source step's texts while it has no save folder and while the batch starts.
   */
  startsFromSources?: { noOutputHint: string; startingMessage: string; preparingMessage: string; startingDetail: string };
  /** The input formats' names; without one a format is shown as its id in capitals. */
  inputFormatLabels?: Readonly<Record<string, string>>;
  inputFormatsDescription: string;
  formatCards: FormatPresetCard[];
  /** The formats advanced mode offers one by one; without them, the format cards' ids. */
  formatChoices?: readonly { id: string; label: string; description?: string }[];
  presetOperation: PresetOperation;
  /** Preset settings the flow does not show but keeps, as the module starts them. */
  presetDefaults: Readonly<Record<string, unknown>>;
  /** A conflict policy as presets store it, and back. */
  storedPolicy(policy: string): string;
  readPolicy(stored: unknown, fallback: string): string;
  /** The source step's title and hint; the output step's description in advanced mode when the module has its own. */
  texts: {
    pickTitle: string;
    pickSimpleHint: string;
    /** The file picker's title; without it, "Select source files". */
    pickFilesTitle?: string;
    outputDescription?: string;
    /** Said instead of cancelling when another tool (the Watchdog, a compress) holds the engine the run waits on. */
    cancelElsewhere: string;
    /** The notice when the engine refused or failed to cancel (the run may go on to its end). */
    cancelFailed: string;
    /** The source note when every file added is of a format left out until chosen (and so none is added). */
    unchosenFormatNote?: string;
    /** What the review says of inputs the plan left out (without it, that the same file was added twice). */
    droppedInputs?(groups: number): ReactNode;
  };
  formatEncodingSummary(row: ReviewRow): string;
  /** Puts a parked encoding override back on a planned row; without it, plans take none. */
  applyEncoding?(row: ReviewRow, encoding: unknown): ReviewRow;
  /** What the engine found while planning a batch: a notice above the review, and what holds the start. */
  findings?: ConvertFindings;
  /** What the output step's preview shows of a file the web view cannot play (a module engine's rendition). */
  previewFallback?: PreviewFallbackLoader;
  /** The review offers a dry run (the engine plans each output and writes none). */
  dryRun?: boolean;
  /** The review step's sample dialog. */
  sampleDialog?(props: SampleDialogProps): ReactNode;
  gradientId: string;
  /**
   * With it, adding sources to a blank save folder fills it with the first source's folder, or with this
   * default folder (blank for none) when no source has one.
   */
  defaultOutputFolder?(): string | undefined;
  /** The run's own words where the operation is not a conversion (an optimization): the progress title and the results'. */
  runWording?: ResultsWording & { progressTitle: string };
  /** The module's own result cells and actions (a rejected output kept in quarantine, and its "Restore"). */
  resultColumns?(actions: ResultActions): ResultColumnOptions;
  /** A result row's sentence for the user (the engine's own detail stays as the row's diagnostics). */
  resultDetail?(row: ResultRow): string;
}

/** What the results table of a module may do with a row. */
export interface ResultActions {
  /** The rows whose restore is under way. */
  restoring: ReadonlySet<string>;
  restore(row: ResultRow): void;
}

/** What every module's run says when its cancel cannot be sent or did not take, in the user's language. */
export const runControlTexts = (t: Translator) => ({ cancelElsewhere: t("convert.cancelElsewhere"), cancelFailed: t("convert.cancelFailed") });
