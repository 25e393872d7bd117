// The organiser's analysis: the catalog's roots to analyse (every root but a folder of backups chosen the
// first time), the picture model, the latest analysis job (kept in the cleanup flow store so it survives
// leaving the page) and the smart collections the analysis produced.
import { useEffect, useRef, useState } from "react";
import { useFlowKey, useFlowStore } from "../../../flows/flow-store";
import { useT } from "../../../services/i18n-provider";
import { catalogEngineApi } from "../catalog-engine";
import { catalogState } from "../flow-state";
import type { CatalogRoot } from "../types";
import type { PictureCollection, PictureModelStatus } from "./organizer-records";
import { ANALYSIS_KEY, analysisRunning, type OrganizerStatus } from "./organizer-state";

export function usePictureAnalysis({ setStage, setError, fail, guarded }: OrganizerStatus) {
  const t = useT();
  const store = useFlowStore("cleanup");
  const state = catalogState(store);
  const [roots, setRoots] = useState<CatalogRoot[] | null>(null);
  const [chosenRoots, setChosenRoots] = useState<ReadonlySet<string>>(new Set());
  const [model, setModel] = useState<PictureModelStatus | null>(null);
  const [job, setJob] = useFlowKey(state, ANALYSIS_KEY);
  const [collections, setCollections] = useState<PictureCollection[]>([]);
  const [modelFolder, setModelFolder] = useState("");
  const rootsTaken = useRef(false);

  useEffect(() => {
    catalogEngineApi
      .catalogListRoots({})
      .then(({ roots: listed }) => {
        setRoots(listed);
        if (!rootsTaken.current) {
          rootsTaken.current = true;
          // A folder of backups is left for the user to choose: its pictures are copies of the others.
          setChosenRoots(new Set(listed.filter((r) => r.backup !== true).map((r) => r.rootPath)));
        }
      })
      .catch(fail);
    catalogEngineApi
      .pictureModelStatus({})
      .then(({ status }) => setModel(status))
      .catch(fail);
    catalogEngineApi
      .pictureListCollections({})
      .then(({ collections: listed }) => setCollections(listed))
      .catch(fail);
    catalogEngineApi
      .pictureGetAnalysisJob({})
      .then(({ job: latest }) => setJob(latest ?? null))
      .catch(() => {});
  }, [fail, setJob]);

  const running = analysisRunning(job);
  const jobId = job?.id ?? null;
  // A finished analysis changes the collections.
  useEffect(() => {
    if (jobId && !running) catalogEngineApi.pictureListCollections({}).then(({ collections: listed }) => setCollections(listed)).catch(() => {});
  }, [jobId, running]);

  const toggleRoot = (rootPath: string) =>
    setChosenRoots((prev) => {
      const next = new Set(prev);
      if (!next.delete(rootPath)) next.add(rootPath);
      return next;
    });
  const startAnalysis = () =>
    guarded(async () => {
      setError(null);
      const { job: started } = await catalogEngineApi.pictureStartAnalysis({ rootPaths: [...chosenRoots] });
      setJob(started);
      setStage("analyze");
    });
  const cancelAnalysis = () => job && guarded(async () => setJob((await catalogEngineApi.pictureCancelAnalysis({ jobId: job.id })).job));
  const installModel = () => {
    const folder = modelFolder.trim();
    if (!folder) return setError(t("catalog.pictures.enterModelFolder"));
    return guarded(async () => setModel((await catalogEngineApi.pictureInstallModel({ sourcePath: folder })).status));
  };

  return { roots, chosenRoots, toggleRoot, model, modelFolder, setModelFolder, job, running, collections, startAnalysis, cancelAnalysis, installModel };
}

export type PictureAnalysis = ReturnType<typeof usePictureAnalysis>;
