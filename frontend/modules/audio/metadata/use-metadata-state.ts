// The tag editor's state: what "audio.metadata" keeps in its flow store, what lives only while the
// page is open, the refs the engine's answers are checked against, and the messages the page shows.
import { useCallback, useEffect, useRef, useState } from "react";
import { isDesktopRuntime } from "../../../host/core";
import { toUserErrorMessage } from "../../../services/errors";
import { useT } from "../../../services/i18n-provider";
import { useAudioEngine, type AudioEngineApi } from "../audio-engine";
import { normalizeAudioOutputFormat } from "../output-formats";
import { useFlowKey, useFlowKeyOr, useFlowStore, type FlowStore } from "../../../flows/flow-store";
import { metadataState } from "../flow-state";
import { defaultTagOpsConfig, type TagOpsConfig } from "./tag-ops";
import type { SourceLoadBusy, TagChangePreview, TagWindowRow } from "./tag-types";

type Client = AudioEngineApi | null;

/** The values "audio.metadata" keeps, so that they outlive a visit to another page. */
function useStoredValues(store: FlowStore, pickerNoteText: string) {
  const state = metadataState(store);
  const [step, setStep] = useFlowKey(state, "step");
  const [sessionId, setSessionId] = useFlowKey(state, "sessionId");
  const [total, setTotal] = useFlowKey(state, "total");
  const [scanned, setScanned] = useFlowKey(state, "scanned");
  const [pickerNote, setPickerNote] = useFlowKeyOr(state, "pickerNote", pickerNoteText);
  const [statusMessage, setStatusMessage] = useFlowKey(state, "statusMessage");
  const [errorMessage, setErrorMessage] = useFlowKey(state, "errorMessage");
  const [writeMode, setWriteMode] = useFlowKey(state, "writeMode");
  const [outputFolder, setOutputFolder] = useFlowKey(state, "outputFolder");
  const [outputFormat, setOutputFormatRaw] = useFlowKey(state, "outputFormat");
  const [oggCodec, setOggCodec] = useFlowKey(state, "oggCodec");
  const [createBackup, setCreateBackup] = useFlowKey(state, "createBackup");
  const [dryRun, setDryRun] = useFlowKey(state, "dryRun");
  const [writeProgress, setWriteProgress] = useFlowKey(state, "writeProgress");
  const [isWriting, setIsWriting] = useFlowKey(state, "isWriting");
  const [writeResult, setWriteResult] = useFlowKey(state, "writeResult");
  const [history, setHistory] = useFlowKey(state, "history");
  const [overlay, setOverlay] = useFlowKey(state, "overlay");
  const [selectionMode, setSelectionMode] = useFlowKey(state, "selectionMode");
  const [selectionExceptions, setSelectionExceptions] = useFlowKey(state, "selectionExceptions");
  const [discoveredColumns, setDiscoveredColumns] = useFlowKey(state, "discoveredColumns");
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
