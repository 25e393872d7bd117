// The convert wizard's setup steps as the frame draws them: the sources, and the output.
import { Button } from "../../kit/button";
import { SettingsChoiceGroup, SettingsSectionCard } from "../../kit/page-components";
import { conflictPolicyChoices, selfConvertPolicyChoices } from "../conflicts";
import type { WizardNavBarProps } from "../frame";
import { InputFormatFilter } from "../input-format-filter";
import { QualityCard, SetupOutputHeading, SetupOutputStep } from "../output-step";
import { selectionSummary } from "../../services/paths";
import { CONVERT_FLOW_DEFAULTS, outputStepHint, sourceStepHint } from "../records";
import { SetupSourceHeading, SetupSourceStep } from "../source-step";
import { folderScanProgressPercent, folderScanStatusText, notAddedText, outputFolderNote } from "../sources";
import { selectionExtensions } from "./flow-schema";
import type { StepView, WizardParts } from "./step-parts";

/** The source step: the drop card and the files, the input formats, and Next to the output. */
export function sourceStepView(parts: WizardParts): StepView {
  const { flow, config, sourcePlayback, sourceExtras, sourceHelper, inputFormatChips, home, t, INPUT_FORMATS, ADDITIONAL, formatLabel, accepted, preparing } = parts;
  let nav: WizardNavBarProps = {};
  let stepHeading: React.ReactNode = null;
  let body: React.ReactNode = null;
  const scanDetail = folderScanStatusText(flow.folderPaths, flow.folderScans, config.module, flow.live, flow.elapsedMs, t);
  const scanProgress = folderScanProgressPercent(flow.folderPaths, flow.folderScans, flow.live, flow.elapsedMs);
  const hint = sourceStepHint(flow.supportedCount, flow.scanPending, config.module, t);
  const quick = config.startsFromSources;
  nav = {
    hint,
    ...(home ? { back: { label: t("common.home"), onClick: home } } : {}),
    next: {
      label: t("convert.nextOutput"),
      onClick: () => flow.setStep("setup-output"),
      disabled: flow.supportedCount === 0 || flow.scanPending,
      busy: flow.scanPending,
      busyLabel: t("convert.scanning"),
      blockingMessage: t("convert.scanningFiles"),
      blockingDetail: scanDetail,
      blockingProgress: scanProgress,
    },
  };
  if (quick) {
    // The batch starts here: planned and run at once into the save folder the sources gave.
    const busy = flow.isPreparingBatch || flow.isStartingRun;
    const noOutput = !flow.outputPath.trim();
    nav = {
      ...nav,
      hint: hint ?? (noOutput ? quick.noOutputHint : null),
      next: {
        label: config.convertLabel?.(flow.supportedCount) ?? t("nav.convert"),
        onClick: flow.guardedNext,
        disabled: flow.supportedCount === 0 || flow.scanPending || noOutput || busy,
        busy: busy || flow.scanPending,
        busyLabel: flow.scanPending ? t("convert.scanning") : flow.isStartingRun ? t("convert.starting") : t("convert.preparing"),
        blockingMessage: flow.scanPending ? t("convert.scanningFiles") : flow.isStartingRun ? quick.startingMessage : quick.preparingMessage,
        blockingDetail: flow.scanPending ? scanDetail : flow.isStartingRun ? quick.startingDetail : preparing.detail,
        blockingProgress: flow.scanPending ? scanProgress : preparing.percent,
      },
    };
  }
  stepHeading = (
    <SetupSourceHeading
      title={config.texts.pickTitle}
      filled={flow.sourceEntries.length > 0}
      hint={flow.mode === "advanced" ? t("convert.pickAdvanced") : config.texts.pickSimpleHint}
    />
  );
  body = (
    <SetupSourceStep
      renderFilePlayAction={sourcePlayback?.renderPlay}
      title={config.texts.pickTitle}
      hideHero={true}
      // The drop card takes the formats chosen, as the file picker does.
      acceptedFileTypes={selectionExtensions(config, flow.searchFormats, flow.otherInputExtensions)}
      acceptedFormatsHelper={
        // Files of a format left out until chosen (MIDI) were not added: the empty step says why.
        flow.sourceEntries.length === 0 && config.texts.unchosenFormatNote && flow.sourcePickerNote === config.texts.unchosenFormatNote ? (
          <span role="status">{flow.sourcePickerNote}</span>
        ) : (
          sourceHelper
        )
      }
      sourceEntries={flow.sourceEntries}
      sourcePickerNote={
        // The stored note is English; the two notes the flow writes itself are said in the user's language.
        flow.sourcePickerNote === CONVERT_FLOW_DEFAULTS.sourcePickerNote ? t("sources.chooseToConvert") : flow.sourcePickerNote.startsWith("Selected: ") ? selectionSummary(flow.sourceEntries, t) : flow.sourcePickerNote
      }
      refusedNote={notAddedText(flow.refusedInputs, accepted, INPUT_FORMATS.map(formatLabel), t)}
      removeSourceEntry={flow.removeSource}
      pickSourceFiles={flow.pickFiles}
      pickSourceFolder={flow.pickFolder}
      folderScans={flow.folderScans}
      folderDiscoveredFiles={flow.discovered}
      isSourceFileIncluded={flow.isIncluded}
      setSourceFilesIncluded={flow.setIncluded}
      showFolderToolbar={flow.mode === "advanced"}
      showFolderSearchInput={flow.mode === "advanced"}
      extras={
        flow.mode === "advanced" ? (
          <>
          {sourceExtras?.advanced}
          <InputFormatFilter
            formats={INPUT_FORMATS}
            selectedFormats={flow.searchFormats}
            allSelected={INPUT_FORMATS.every((f) => flow.searchFormats.includes(f)) && ADDITIONAL.every((e) => flow.otherInputExtensions.includes(e))}
            noneSelected={flow.searchFormats.length === 0 && flow.otherInputExtensions.length === 0}
            description={config.inputFormatsDescription}
            formatLabel={formatLabel}
            onToggle={(format) =>
              flow.setSearchFormats((list) => (list.includes(format) ? list.filter((f) => f !== format) : INPUT_FORMATS.filter((f) => f === format || list.includes(f))))
            }
            onSelectAll={() => {
              flow.setSearchFormats([...INPUT_FORMATS]);
              if (ADDITIONAL.length > 0) flow.setOtherInputExtensions([...ADDITIONAL]);
            }}
            onClear={() => {
              flow.setSearchFormats([]);
              if (ADDITIONAL.length > 0) flow.setOtherInputExtensions([]);
            }}
            trailingChips={inputFormatChips}
          />
          {sourceExtras?.after}
          </>
        ) : sourceExtras?.after
      }
    />
  );
  if (sourcePlayback) body = sourcePlayback.wrap(body);
  return { nav, stepHeading, body };
}

/** The output step: the folder, the formats (cards in simple mode), the module's settings and the preview. */
export function outputStepView(parts: WizardParts): StepView {
  const { flow, config, formatLabelExtra, cardsNote, advancedOutput, outputPreview, outputError, cardSelection, t, presetControls, formatChoices, preparing, previewPanel } = parts;
  let nav: WizardNavBarProps = {};
  let stepHeading: React.ReactNode = null;
  let body: React.ReactNode = null;
  const outputTexts = config.texts.outputDescription ? { advancedDescription: config.texts.outputDescription } : {};
  nav = {
    hint: outputError ?? outputStepHint(flow.outputPath, flow.outputFormats.length > 0, flow.isPreparingBatch || flow.isStartingRun, t),
    back: { onClick: () => flow.setStep("setup-source") },
    next: {
      label: flow.mode === "advanced" ? t("previewCard.review") : (config.convertLabel?.(flow.supportedCount) ?? t("nav.convert")),
      onClick: flow.guardedNext,
      disabled: outputError !== null || !flow.outputPath.trim() || flow.outputFormats.length === 0 || flow.isPreparingBatch || flow.isStartingRun,
      busy: flow.isPreparingBatch || flow.isStartingRun,
      busyLabel: t("convert.preparing"),
      blockingDetail: preparing.detail,
      blockingProgress: preparing.percent,
    },
  };
  stepHeading = <SetupOutputHeading mode={flow.mode} {...outputTexts} />;
  body = (
    <SetupOutputStep
      mode={flow.mode}
      hideHeader={true}
      outputPath={flow.outputPath}
      setOutputPath={flow.setOutputPath}
      outputPickerNote={outputFolderNote(flow.outputPickerNote, CONVERT_FLOW_DEFAULTS.outputPickerNote, flow.outputPath, t)}
      outputFormats={cardSelection?.formats ?? flow.outputFormats}
      setOutputFormats={cardSelection?.onChange ?? flow.setOutputFormats}
      pickOutputFolder={() => void flow.chooseOutput()}
      presets={cardSelection?.cards ?? config.formatCards}
      presetSelectionMode={flow.mode === "advanced" || cardSelection ? "multi" : "single"}
      preserveStructure={flow.preserveStructure}
      onPreserveStructureChange={flow.setPreserveStructure}
      simplePostPanel={presetControls}
      simplePresetLabelExtra={formatLabelExtra}
      simplePanelExtras={cardsNote}
      trailingContent={outputPreview === undefined ? previewPanel : outputPreview}

      advancedSlot={
        <>
          {presetControls}
          {config.operation === "compress" ? <QualityCard /> : null}
          {advancedOutput ?? (config.operation === "compress" ? null : (
          <SettingsSectionCard title={t("review.formatsTitle")} description={t("review.formatsDescription")}>
            <div className="flex flex-wrap gap-2">
              {formatChoices.map((choice) => (
                <Button
                  key={choice.id}
                  size="sm"
                  variant={flow.outputFormats.includes(choice.id) ? "default" : "outline"}
                  aria-pressed={flow.outputFormats.includes(choice.id)}
                  title={choice.description}
                  onClick={() => flow.setOutputFormats(flow.outputFormats.includes(choice.id) ? flow.outputFormats.filter((f) => f !== choice.id) : [...flow.outputFormats, choice.id])}
                >
                  {choice.label}
                </Button>
              ))}
            </div>
          </SettingsSectionCard>
          ))}
          {config.conflictsFromEngine ? null : (
            <>
              <SettingsSectionCard title={t("policy.existsTitle")}>
                <SettingsChoiceGroup name="conflict-policy" value={flow.conflictPolicy} choices={conflictPolicyChoices("ask", t).map((c) => ({ value: c.value, label: c.label, description: c.hint }))} onChange={flow.setConflictPolicy} />
              </SettingsSectionCard>
              <SettingsSectionCard title={t("policy.sourceTitle")}>
                <SettingsChoiceGroup name="self-policy" value={flow.selfPolicy} choices={selfConvertPolicyChoices("ask", t).map((c) => ({ value: c.value, label: c.label, description: c.hint }))} onChange={flow.setSelfPolicy} />
              </SettingsSectionCard>
            </>
          )}
        </>
      }
    />
  );
  return { nav, stepHeading, body };
}
