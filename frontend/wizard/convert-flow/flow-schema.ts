// The convert flow's state in its flow store (the wizard's keys and the flow's own choices, with their
// defaults), what each stage of the flow is given to work on, and the input-format selection rules.
import { FlowState, type FlowStore } from "../../flows/flow-store";
import type { DuplicateInputGroup } from "../dropped-inputs-banner";
import { CONVERT_FLOW_DEFAULTS } from "../records";
import type { ConvertFlowConfig } from "./config";
import type { ConvertEngine } from "./convert-engine-contract";

/** The convert flow's state: the wizard's keys and the flow's own choices, with their defaults. */
export function convertFlowSchema(config: ConvertFlowConfig) {
  return {
    ...CONVERT_FLOW_DEFAULTS,
    conflictPolicy: "rename",
    selfConvertPolicy: "rename",
    outputFormats: [...(config.defaultOutputFormats ?? [])],
    searchFormats: defaultSearchFormats(config),
    otherInputExtensions: defaultOtherExtensions(config),
    presetExtras: { ...config.presetDefaults } as Record<string, unknown>,
    droppedInputs: [] as DuplicateInputGroup[],
    droppedInputCount: 0,
    excludedSourceFilePaths: [] as string[],
    /** Files of the last addition that the converter does not take (not added). */
    refusedInputs: [] as string[],
    prepareFindings: [] as unknown[],
  };
}
export type ConvertFlowState = ReturnType<typeof convertFlowSchema>;

/** What every stage of a convert flow works on: its store (raw and typed), its engine and its configuration. */
export interface ConvertFlowContext {
  store: FlowStore;
  state: FlowState<ConvertFlowState>;
  engine: ConvertEngine;
  config: ConvertFlowConfig;
  defaults: ConvertFlowState;
}

/** The input formats a folder scan takes by default. */
export function defaultSearchFormats(config: ConvertFlowConfig): string[] {
  return Object.keys(config.inputFormats).filter((f) => !config.inputFormatsOffByDefault?.includes(f) && f !== config.additionalFormatsGroup);
}

/** The additional extensions a new wizard takes: all of them (a file of them that the user adds is meant to be converted). */
export function defaultOtherExtensions(config: ConvertFlowConfig): string[] {
  return config.additionalFormatsGroup ? [...(config.inputFormats[config.additionalFormatsGroup] ?? [])] : [];
}

/** The extensions a selection takes: those of the chosen groups, then the chosen additional ones, each once. */
export function selectionExtensions(config: ConvertFlowConfig, formats: readonly string[], other: readonly string[]): string[] {
  const group = config.additionalFormatsGroup;
  const all = group ? [...extensionsOf(config, formats.filter((f) => f !== group)), ...other] : extensionsOf(config, formats);
  return [...new Set(all.map((e) => e.toLowerCase()).filter((e) => e !== ""))];
}

/** The input groups named to the engine: the chosen ones, and the additional group while any of its extensions is chosen. */
export function engineInputFormats(config: ConvertFlowConfig, formats: readonly string[], other: readonly string[]): string[] {
  const group = config.additionalFormatsGroup;
  if (!group) return [...formats];
  const major = formats.filter((f) => f !== group);
  return other.length > 0 ? [...major, group] : major;
}

export const extensionsOf = (config: ConvertFlowConfig, formats: readonly string[]) => formats.flatMap((f) => config.inputFormats[f] ?? []);
export const hasExtension = (path: string, extensions: readonly string[]) => extensions.some((e) => path.toLowerCase().endsWith(e));
