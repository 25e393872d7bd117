// What each step of the convert wizard is drawn from: the wizard's props (the module's parts) and what
// the wizard works out once for all its steps; and what a step gives the frame (its bar, its heading
// and its body).
import type { Translator } from "../../services/i18n";
import type { WizardNavBarProps } from "../frame";
import type { ConvertQualityControl } from "../mode";
import type { FormatPresetCard } from "../output-step";
import type { ReviewRow } from "../records";
import type { ConvertFlowConfig } from "./config";
import type { ConvertFlow } from "./use-convert-flow";

export interface ConvertWizardProps {
  flow: ConvertFlow;
  config: ConvertFlowConfig;
  /** Sources counted beside the flow's own (a plan seeded without them). */
  extraSourceCount?: number;
  /** The module's own settings in the output step, below the formats (in both modes). */
  outputSettings?: React.ReactNode;
  /** The compress operation's quality control. */
  quality?: ConvertQualityControl;
  /** The module's saved-presets panel in place of the shared one. */
  presetControls?: React.ReactNode;
  /** Shown under the simple mode's format cards (why the cards cannot stand for the current outputs, say). */
  cardsNote?: React.ReactNode;
  /** Shown beside the simple mode's "Output format" label (a guide to the formats). */
  formatLabelExtra?: React.ReactNode;
  /** Shown under the results' heading (what the run saved, say). */
  resultsExtra?: React.ReactNode;
  /** The results' "Export library playlists", after a run of files a library migration handed over. */
  migrationPlaylists?: { can: boolean; busy: boolean; onExport: () => void };
  /** The module's own output card in advanced mode, in place of the shared Formats card. */
  advancedOutput?: React.ReactNode;
  /** The module's own preview section below the output step, in place of the shared file preview. */
  outputPreview?: React.ReactNode;
  /** Why the module's output settings cannot be used yet (an encoding value the codec refuses, say): holds Next and shows as its hint, before the shared ones. */
  outputError?: string | null;
  /** A play button on each source file, and what holds the player they share (around the source step). */
  sourcePlayback?: { renderPlay(path: string): React.ReactNode; wrap(step: React.ReactNode): React.ReactNode };
  /**
   * What the simple mode's cards select, where that is not the flow's output formats themselves (a
   * module whose outputs are records of their own maps them to card ids); several cards may be chosen.
   */
  cardSelection?: { cards: FormatPresetCard[]; formats: readonly string[]; onChange: (formats: string[]) => void };
  /** The module's own panels on the source step: `advanced` above the input-format filter (advanced mode only), `after` below it in both modes. */
  sourceExtras?: { advanced?: React.ReactNode; after?: React.ReactNode };
  /** The drop card's line while the source step is empty (the formats a scan takes). */
  sourceHelper?: React.ReactNode;
  /** Chips after the input formats' own (the menu of the additional formats). */
  inputFormatChips?: React.ReactNode;
  /** "Home" on the source step, back to the launcher. */
  home?: () => void;
  /** The files the run converts at the same time, by the module's own settings; without it, one per core. */
  workers?: () => number;
}

/** What the steps are drawn from: the props (defaults applied) and what the wizard works out once. */
export interface WizardParts extends Omit<ConvertWizardProps, "presetControls" | "extraSourceCount" | "outputError" | "workers"> {
  extraSourceCount: number;
  outputError: string | null;
  workers: () => number;
  /** The module's saved-presets panel, when it has its own. */
  modulePresets?: React.ReactNode;
  t: Translator;
  /** The input formats chosen as chips (the additional group's extensions are chosen one by one). */
  INPUT_FORMATS: string[];
  ADDITIONAL: readonly string[];
  formatLabel(format: string): string;
  /** Every extension the module takes in. */
  accepted: string[];
  /** Why "Open folder" did not open it, naming the folder. */
  folderFailure: string | null;
  setFolderFailure(failure: string | null): void;
  /** The saved presets and the module's output settings, as the output step shows them. */
  presetControls: React.ReactNode;
  formatChoices: readonly { id: string; label: string; description?: string }[];
  /** The planning's progress as the review shows it while it builds the list. */
  preparing: { detail: string; percent?: number };
  previewPanel: React.ReactNode;
  reviewTable: { formatEncodingSummary: ConvertFlowConfig["formatEncodingSummary"]; isPreviewing: boolean; onPreviewSample?: (row: ReviewRow) => void };
}

/** What a step gives the frame: its navigation bar, its heading (or a heading it words itself) and its body. */
export interface StepView {
  nav: WizardNavBarProps;
  heading?: { title: string; subtitle?: string };
  /** The source and output steps word their own heading; the frame draws it, so the step's actions follow it for the keyboard. */
  stepHeading: React.ReactNode;
  body: React.ReactNode;
}
