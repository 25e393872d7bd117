// The output step: where to save and what to make (format cards in simple mode, the module's settings
// in advanced mode), the save folder's check with "Create folder", and the guard that asks before
// saving next to the sources.
import { FolderIcon, TriangleAlertIcon } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ComponentType, type ReactNode } from "react";
import { isDesktopRuntime } from "../host/core";
import { mkdir, stat } from "../host/plugins";
import { Alert, AlertDescription } from "../kit/alert";
import { Badge } from "../kit/badge";
import { Button } from "../kit/button";
import { Card } from "../kit/card";
import { Spinner, Switch } from "../kit/controls";
import { AlertDialog, AlertDialogClose, AlertDialogDescription, AlertDialogFooter, AlertDialogHeader, AlertDialogPopup, AlertDialogTitle } from "../kit/dialog";
import { DraftTextInput } from "../kit/input";
import { Slider } from "../kit/slider";
import { mergeClassNames } from "../kit/utils";
import { errorText } from "../host/core";
import { BrandTitle } from "../kit/page-components";
import { isInsideSourceFolder } from "../services/paths";
import type { Translator } from "../services/i18n";
import { useT } from "../services/i18n-provider";
import { useConvertOperation, type CompressTexts } from "./mode";
import type { ConvertMode, ConvertSourceEntry } from "./records";

export interface FormatPresetCard {
  id: string;
  title: string;
  subtitle: string;
  meta?: string;
  recommended?: boolean;
  formats: string[];
  icon?: ComponentType<{ size?: number; className?: string }>;
}

export interface SetupOutputStepProps {
  mode: ConvertMode;
  simpleTitle?: string;
  simpleSubtitle?: string;
  advancedTitle?: string;
  advancedDescription?: string;
  hideHeader?: boolean;
  outputPath: string;
  setOutputPath: (path: string) => void;
  outputPickerNote?: string;
  outputFormats: readonly string[];
  setOutputFormats: (formats: string[]) => void;
  pickOutputFolder: () => void;
  presets?: readonly FormatPresetCard[];
  presetSelectionMode?: "single" | "multi";
  advancedSlot?: ReactNode;
  simplePanelExtras?: ReactNode;
  simplePresetLabelExtra?: ReactNode;
  simplePostPanel?: ReactNode;
  trailingContent?: ReactNode;
  preserveStructure?: boolean;
  onPreserveStructureChange?: (value: boolean) => void;
  onFolderCreated?: (path: string) => void;
}

export type FolderCheckState = "unknown" | "exists" | "not-a-directory" | "missing";

const MISSING_PATTERNS = ["no such file", "not found", "cannot find", "os error 2", "os error 3"];

export async function checkOutputFolder(path: string): Promise<FolderCheckState> {
  if (!isDesktopRuntime()) return "unknown";
  try {
    const info = await stat(path);
    return info.isDirectory ? "exists" : "not-a-directory";
  } catch (error) {
    const text = errorText(error).toLowerCase();
    return MISSING_PATTERNS.some((p) => text.includes(p)) ? "missing" : "unknown";
  }
}

export function activePresetId(presets: readonly FormatPresetCard[], formats: readonly string[]): string | null {
  const card = presets.find((p) => p.formats.length === formats.length && p.formats.every((f, i) => f === formats[i]));
  return card?.id ?? null;
}

function FolderNotice({ path, onCreated }: { path: string; onCreated?: (path: string) => void }) {
  const t = useT();
  const [state, setState] = useState<FolderCheckState>("unknown");
  const [creating, setCreating] = useState(false);
  const [createError, setCreateError] = useState<string | null>(null);
  const sequence = useRef(0);
  useEffect(() => {
    setCreateError(null);
    const trimmed = path.trim();
    const mine = ++sequence.current;
    if (!trimmed) {
      setState("unknown");
      return;
    }
    const timer = window.setTimeout(() => {
      void checkOutputFolder(trimmed).then((next) => {
        if (sequence.current === mine) setState(next);
      });
    }, 500);
    return () => window.clearTimeout(timer);
  }, [path]);
  if (state === "not-a-directory") {
    return (
      <Alert variant="error" className="output-folder-notice">
        <AlertDescription>{t("output.notAFolder")}</AlertDescription>
      </Alert>
    );
  }
  if (state !== "missing") return null;
  const create = async () => {
    setCreating(true);
    setCreateError(null);
    const trimmed = path.trim();
    try {
      await mkdir(trimmed, { recursive: true });
      setState("exists");
      onCreated?.(trimmed);
    } catch (error) {
      setCreateError(errorText(error));
    } finally {
      setCreating(false);
    }
  };
  return (
    <div className="output-folder-notice output-folder-notice--missing" role="status">
      <span>
        {t("output.missingFolder")}{createError ? ` ${t("output.createFailed", { reason: createError })}` : ""}
      </span>
      <Button size="xs" variant="outline" disabled={creating} onClick={() => void create()}>
        {creating ? <Spinner /> : null}
        {t("output.createFolder")}
      </Button>
    </div>
  );
}

export function QualityCard() {
  const t = useT();
  const { quality } = useConvertOperation();
  if (!quality) return null;
  const clamp = (v: number) => Math.min(quality.max, Math.max(quality.min, v));
  return (
    <Card className="output-quality-card">
      <p className="output-quality-card__title">{t("output.compressionQuality")}</p>
      <div className="output-quality-card__row">
        <span>{t("output.quality")}</span>
        <Slider
          aria-label={t("output.compressionQuality")}
          min={quality.min}
          max={quality.max}
          step={quality.step}
          value={quality.value}
          onValueChange={(v: number | readonly number[]) => quality.onChange(clamp(Array.isArray(v) ? (v as number[])[0] : (v as number)))}
        />
        <Badge variant="secondary" style={{ minWidth: `${`${quality.max}${quality.suffix}`.length + 1}ch` }}>
          {quality.value}
          {quality.suffix}
        </Badge>
      </div>
      <p className="output-quality-card__description">{quality.description}</p>
    </Card>
  );
}

/** What compressing keeps, in the module's words. */
function compressDescription(texts: CompressTexts | undefined, t: Translator): string {
  return t(texts?.description ?? "output.compressOther");
}

export type SetupOutputHeadingProps = Pick<SetupOutputStepProps, "mode" | "simpleTitle" | "simpleSubtitle" | "advancedTitle" | "advancedDescription">;

/** The output step's heading and the line under it, as each mode and operation words them. */
export function SetupOutputHeading({ mode, simpleTitle, simpleSubtitle, advancedTitle, advancedDescription }: SetupOutputHeadingProps) {
  const t = useT();
  const { compressTexts, operation } = useConvertOperation();
  const compress = operation === "compress";
  if (mode === "simple") {
    return (
      <div className="setup-output__header">
        <h1>
          <BrandTitle>{compress ? t("output.compressTitle") : (simpleTitle ?? t("output.simpleTitle"))}</BrandTitle>
        </h1>
        <p>{compress ? t(compressTexts?.simple ?? "output.compressSimple") : (simpleSubtitle ?? t("output.simpleSubtitle"))}</p>
      </div>
    );
  }
  return (
    <div className="setup-output__header">
      <h2>{compress ? t("output.compressTitle") : (advancedTitle ?? t("output.advancedTitle"))}</h2>
      <p>{compress ? compressDescription(compressTexts, t) : (advancedDescription ?? t("output.advancedDescription"))}</p>
    </div>
  );
}

/**
 * The typed save folder. The input holds what is typed itself, so a key re-renders nothing and writes
 * nothing to the flow: the text reaches the flow when typing pauses, on Enter, when the field is left,
 * before a click, and when an action asks for it (`flushTypedText`); a field filled or emptied tells the
 * flow at once, so the step's buttons are ready for the click that follows.
 */
function SaveFolderInput({ value, commit }: { value: string; commit: (text: string) => void }) {
  return <DraftTextInput id="setup-output-folder" className="font-mono" spellCheck={false} autoComplete="off" value={value} onCommit={commit} tellsFilled />;
}

export function SetupOutputStep(props: SetupOutputStepProps) {
  const {
    mode,
    hideHeader = false,
    outputPath,
    setOutputPath,
    outputPickerNote,
    outputFormats,
    setOutputFormats,
    pickOutputFolder,
    presets = [],
    presetSelectionMode = "single",
    advancedSlot,
    simplePanelExtras,
    simplePresetLabelExtra,
    simplePostPanel,
    trailingContent,
    preserveStructure = true,
    onPreserveStructureChange,
    onFolderCreated,
  } = props;
  const t = useT();
  const { operation } = useConvertOperation();
  const compress = operation === "compress";
  const active = activePresetId(presets, outputFormats);

  useEffect(() => {
    if (mode === "simple" && presetSelectionMode === "single" && !compress && presets.length > 0 && active === null) {
      setOutputFormats([...presets[0].formats]);
    }
  }, [mode, presetSelectionMode, compress, presets, active, setOutputFormats]);

  if (mode === "simple") {
    const recommended = presets.find((p) => p.recommended);
    const rest = recommended ? presets.filter((p) => p !== recommended) : presets;
    const isActive = (card: FormatPresetCard) => (presetSelectionMode === "multi" ? outputFormats.includes(card.formats[0]) : card.id === active);
    const pick = (card: FormatPresetCard) => {
      if (presetSelectionMode === "multi") {
        const format = card.formats[0];
        setOutputFormats(outputFormats.includes(format) ? outputFormats.filter((f) => f !== format) : [...outputFormats, format]);
      } else setOutputFormats([...card.formats]);
    };
    const cardButton = (card: FormatPresetCard, large: boolean) => {
      const Icon = card.icon;
      return (
        <button
          key={card.id}
          type="button"
          aria-pressed={isActive(card)}
          className={mergeClassNames("format-card", large ? "format-card--large" : "format-card--compact", isActive(card) && "format-card--active")}
          onClick={() => pick(card)}
          data-card-id={card.id}
        >
          {Icon ? <Icon size={22} className="format-card__icon" /> : null}
          <span className="format-card__text">
            {card.meta ? <span className="format-card__meta">{card.meta}</span> : null}
            <strong className="format-card__title">{card.title}</strong>
            {card.recommended ? (
              <Badge variant="success" size="sm">
                {t("output.recommended")}
              </Badge>
            ) : null}
            <span className="format-card__subtitle">{card.subtitle}</span>
          </span>
        </button>
      );
    };
    return (
      <div className="setup-output setup-output--simple">
        {!hideHeader ? <SetupOutputHeading {...props} /> : null}
        <Card className="setup-output__panel">
          <div className="setup-output__folder-row">
            <span className="setup-output__label">{t("output.saveTo")}</span>
            <button
              type="button"
              className="setup-output__folder-button"
              title={outputPath || undefined}
              onClick={pickOutputFolder}
            >
              <FolderIcon aria-hidden="true" />
              {outputPath ? <span className="setup-output__folder-path ph-no-capture">{outputPath}</span> : <span className="text-muted-foreground">{t("output.pickFolder")}</span>}
              <span className="setup-output__change">{t("output.change")}</span>
            </button>
          </div>
          {!compress && presets.length > 0 ? (
            <div className="setup-output__formats">
              <div className="setup-output__label">
                {t("output.formatLabel")} {simplePresetLabelExtra}
              </div>
              {recommended ? cardButton(recommended, true) : null}
              <div className="format-card-rail">{rest.map((card) => cardButton(card, false))}</div>
            </div>
          ) : null}
          {compress ? <QualityCard /> : null}
          {simplePanelExtras}
          {trailingContent}
        </Card>
        {simplePostPanel}
      </div>
    );
  }
  return (
    <div className={mergeClassNames("setup-output setup-output--advanced", compress && "convert-compress-operation")}>
      {!hideHeader ? <SetupOutputHeading {...props} /> : null}
      <Card className="setup-output__folder-card">
        <label htmlFor="setup-output-folder" className="setup-output__label">
          {t("output.saveFolder")}
        </label>
        <div className="setup-output__folder-field">
          <SaveFolderInput value={outputPath} commit={setOutputPath} />
          <Button variant="outline" onClick={pickOutputFolder}>
            {t("output.browse")}
          </Button>
        </div>
        <FolderNotice path={outputPath} onCreated={onFolderCreated} />
        {onPreserveStructureChange ? (
          <label className="setup-output__switch" htmlFor="setup-output-preserve-structure">
            <Switch id="setup-output-preserve-structure" checked={preserveStructure} onCheckedChange={(v: boolean) => onPreserveStructureChange(v)} />
            {t("output.keepStructure")}
          </label>
        ) : null}
        {outputPickerNote ? <p className="setup-output__note">{outputPickerNote}</p> : null}
      </Card>
      <div className="setup-output__body">
        {advancedSlot}
        {trailingContent}
      </div>
    </div>
  );
}

/** Asks before a run saves into a folder of its own sources; the kept action runs on "Use same folder". */
export function useSelfConvertGuard({ onChooseAnotherFolder }: { onChooseAnotherFolder?: () => void } = {}) {
  const t = useT();
  const [kept, setKept] = useState<(() => void) | null>(null);
  const pendingChoose = useRef(false);
  const chooseTimer = useRef<number | null>(null);
  const latestChoose = useRef(onChooseAnotherFolder);
  latestChoose.current = onChooseAnotherFolder;

  const fireChoose = useCallback(() => {
    if (!pendingChoose.current) return;
    pendingChoose.current = false;
    if (chooseTimer.current !== null) window.clearTimeout(chooseTimer.current);
    chooseTimer.current = null;
    latestChoose.current?.();
  }, []);
  useEffect(() => () => {
    if (chooseTimer.current !== null) window.clearTimeout(chooseTimer.current);
  }, []);

  const guardProceed = useCallback((outputPath: string, sources: readonly ConvertSourceEntry[], action: () => void) => {
    if (isInsideSourceFolder(outputPath.trim(), sources)) setKept(() => action);
    else action();
  }, []);

  const dialog = (
    <AlertDialog
      open={kept !== null}
      onOpenChange={(open: boolean) => {
        if (!open) setKept(null);
      }}
      onOpenChangeComplete={(open: boolean) => {
        if (!open) fireChoose();
      }}
    >
      <AlertDialogPopup>
        <AlertDialogHeader>
          <TriangleAlertIcon className="text-warning" aria-hidden="true" />
          <AlertDialogTitle>{t("output.sameFolderTitle")}</AlertDialogTitle>
          <AlertDialogDescription>{t("output.sameFolderText")}</AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <Button
            variant="outline"
            onClick={() => {
              pendingChoose.current = true;
              chooseTimer.current = window.setTimeout(fireChoose, 200);
              setKept(null);
            }}
          >
            {t("output.chooseAnother")}
          </Button>
          <AlertDialogClose
            render={
              <Button
                onClick={() => {
                  const action = kept;
                  setKept(null);
                  action?.();
                }}
              />
            }
          >
            {t("output.useSame")}
          </AlertDialogClose>
        </AlertDialogFooter>
      </AlertDialogPopup>
    </AlertDialog>
  );
  return { guardProceed, dialog };
}
