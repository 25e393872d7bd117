// The tag editor's state: what "audio.metadata" keeps in its flow store, what lives only while the
// page is open, the refs the engine's answers are checked against, and the messages the page shows.
import { useCallback, useEffect, useRef, useState } from "react";
import { isDesktopRuntime } from "../../../host/core";
import { toUserErrorMessage } from "../../../services/errors";
import { useT } from "../../../services/i18n-provider";
import type { MetadataWriteResult } from "../answers";
import { useAudioEngine, type AudioEngineApi } from "../engine";
import { normalizeAudioOutputFormat } from "../output-formats";
import { useFlowStore, useFlowValue, type FlowStore } from "../../../flows/flow-store";
import type { AudioOutputFormat } from "../../../formats/formats.generated";
import { defaultTagOpsConfig, type MetadataWriteMode, type TagOpsConfig } from "./tag-ops";
import type { MetadataStep, Overlay, SourceLoadBusy, TagChangePreview, TagHistoryEntry, TagWindowRow } from "./tag-types";

type Client = AudioEngineApi | null;

/** The values "audio.metadata" keeps, so that they outlive a visit to another page. */
function useStoredValues(store: FlowStore, pickerNoteText: string) {
  const [step, setStep] = useFlowValue<MetadataStep>(store, "step", "pick-files");
  const [sessionId, setSessionId] = useFlowValue<string | null>(store, "sessionId", null);
  const [total, setTotal] = useFlowValue<number>(store, "total", 0);
  const [scanned, setScanned] = useFlowValue<number>(store, "scanned", 0);
  const [pickerNote, setPickerNote] = useFlowValue<string>(store, "pickerNote", pickerNoteText);
  const [statusMessage, setStatusMessage] = useFlowValue<string | null>(store, "statusMessage", null);
  const [errorMessage, setErrorMessage] = useFlowValue<string | null>(store, "errorMessage", null);
  const [writeMode, setWriteMode] = useFlowValue<MetadataWriteMode>(store, "writeMode", "inPlace");
  const [outputFolder, setOutputFolder] = useFlowValue<string>(store, "outputFolder", "");
  const [outputFormat, setOutputFormatRaw] = useFlowValue<AudioOutputFormat>(store, "outputFormat", "flac");
  const [oggCodec, setOggCodec] = useFlowValue<"opus" | "vorbis">(store, "oggCodec", "opus");
  const [createBackup, setCreateBackup] = useFlowValue<boolean>(store, "createBackup", true);
  const [dryRun, setDryRun] = useFlowValue<boolean>(store, "dryRun", true);
  const [writeProgress, setWriteProgress] = useFlowValue<{ completed: number; total: number }>(store, "writeProgress", { completed: 0, total: 0 });
  const [isWriting, setIsWriting] = useFlowValue<boolean>(store, "isWriting", false);
  const [writeResult, setWriteResult] = useFlowValue<MetadataWriteResult | null>(store, "writeResult", null);
  const [history, setHistory] = useFlowValue<TagHistoryEntry[]>(store, "history", []);
  const [overlay, setOverlay] = useFlowValue<Overlay>(store, "overlay", {});
  const [selectionMode, setSelectionMode] = useFlowValue<"all" | "none">(store, "selectionMode", "all");
  const [selectionExceptions, setSelectionExceptions] = useFlowValue<string[]>(store, "selectionExceptions", []);
  const [discoveredColumns, setDiscoveredColumns] = useFlowValue<string[]>(store, "discoveredColumns", []);
  return {
    step, setStep, sessionId, setSessionId, total, setTotal, scanned, setScanned, pickerNote, setPickerNote,
    statusMessage, setStatusMessage, errorMessage, setErrorMessage, writeMode, setWriteMode, outputFolder, setOutputFolder,
    outputFormat, setOutputFormatRaw, oggCodec, setOggCodec, createBackup, setCreateBackup, dryRun, setDryRun,
    writeProgress, setWriteProgress, isWriting, setIsWriting, writeResult, setWriteResult, history, setHistory,
    overlay, setOverlay, selectionMode, setSelectionMode, selectionExceptions, setSelectionExceptions, discoveredColumns, setDiscoveredColumns,
  };
}

/** Everything the tag editor's hooks share. */
export function useMetadataState() {
  const t = useT();
  const store: FlowStore = useFlowStore("audio.metadata");
  const { client: rawClient } = useAudioEngine("convert");
  const desktop = isDesktopRuntime();
  const client: Client = desktop ? rawClient : null;
  const stored = useStoredValues(store, t("audio.tagFlow.pickerNote"));
  const { step, setStep, sessionId, total, scanned, overlay, outputFormat, setOutputFormatRaw, setStatusMessage, setErrorMessage } = stored;

  const [sourceLoadBusy, setSourceLoadBusy] = useState<SourceLoadBusy | null>(null);
  const [opsConfig, setOpsConfigState] = useState<TagOpsConfig>(defaultTagOpsConfig);
  const [reviewPreview, setReviewPreview] = useState<TagChangePreview | null>(null);
  const [previewLoading, setPreviewLoading] = useState(false);
  const [filterQuery, setFilterQueryState] = useState("");
  const [visibleTotal, setVisibleTotal] = useState(total);
  const [dataVersion, setDataVersion] = useState(0);

  const cache = useRef(new Map<number, TagWindowRow>());
  const lastWindow = useRef<{ start: number; count: number } | null>(null);
  const repoll = useRef<ReturnType<typeof setTimeout> | null>(null);
  const windowGen = useRef(0);
  const prepareGen = useRef(0);
  const pageGen = useRef(0);
  const previewRef = useRef<TagChangePreview | null>(null);
  previewRef.current = reviewPreview;
  const live = useRef({ sessionId, total, scanned, filterQuery, overlay, client });
  live.current = { sessionId, total, scanned, filterQuery, overlay, client };

  useEffect(() => {
    const normal = normalizeAudioOutputFormat(outputFormat) ?? "flac";
    if (normal !== outputFormat) setOutputFormatRaw(normal);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Whenever the editor has no session, it returns to picking files.
  useEffect(() => {
    if (step === "editor" && sessionId === null) setStep("pick-files");
  }, [step, sessionId, setStep]);

  const setMessage = useCallback((text: string) => { setStatusMessage(text); setErrorMessage(null); }, [setStatusMessage, setErrorMessage]);
  const setError = useCallback((text: string) => { setErrorMessage(text); setStatusMessage(null); }, [setStatusMessage, setErrorMessage]);
  const fail = useCallback((error: unknown, context = "metadata") => setError(toUserErrorMessage(error, context)), [setError]);

  return {
    ...stored, t, desktop, client, setMessage, setError, fail,
    sourceLoadBusy, setSourceLoadBusy, opsConfig, setOpsConfigState, reviewPreview, setReviewPreview, previewLoading, setPreviewLoading,
    filterQuery, setFilterQueryState, visibleTotal, setVisibleTotal, dataVersion, setDataVersion,
    cache, lastWindow, repoll, windowGen, prepareGen, pageGen, previewRef, live,
  };
}

export type MetadataState = ReturnType<typeof useMetadataState>;
