// The catalog module's screens; the route picks the pillar and screen. The catalog flow holds what the
// screens share: the last scan result, the merge switch and the roots selected for the next run.
import { lazy, Suspense, useEffect } from "react";
import { useFlowKey, useFlowStore } from "../../flows/flow-store";
import { catalogState } from "./flow-state";
import { isDesktopRuntime } from "../../host";
import { Button } from "../../kit/button";
import { DESKTOP_ONLY_MESSAGE } from "../../services/errors";
import { useT } from "../../services/i18n-provider";
import type { ModuleShellProps } from "../module-manifest";
import { ArchiveScreen } from "./archive/archive-screen";
import { CatalogSourcesScreen, DiscoverScreen } from "./library";
import { PicturesOrganizer } from "./pictures/organizer";
import { CatalogExamplePreview, ProtectPillarFrame } from "./protect/preview";
import { CatalogReviewScreen, type ReviewTab } from "./review";
import { dropRemovedRoot, SCAN_REVIEW_PENDING_KEY } from "./scan";
import "./catalog.css";

const SaveFilesScreen = lazy(() => import("./save/save-screen").then((m) => ({ default: m.CatalogSaveFilesScreen })));
const PreserveScreen = lazy(() => import("./preserve/preserve-screen").then((m) => ({ default: m.PreserveScreen })));

const CLEAN_UP_TABS: ReviewTab[] = ["all", "outliers", "dedupe", "junk"];
const ORGANIZE_TABS: ReviewTab[] = ["rename", "metadata", "loudness", "trim_silence"];

function CatalogScreens({ path, navigate }: { path: string; navigate: (p: string) => void }) {
  const t = useT();
  const store = useFlowStore("cleanup");
  const state = catalogState(store);
  const [scanResult, setScanResult] = useFlowKey(state, "scanResult");
  useEffect(() => {
    if (path === "/cleanup/overview") navigate("/cleanup/library");
  }, [path, navigate]);

  // A scan that finished is shown on Clean Up: at once from Discover, else when Discover is shown again (a
  // scan left running while another page was shown); a review shown meanwhile has shown it.
  const [reviewPending, setReviewPending] = useFlowKey(state, SCAN_REVIEW_PENDING_KEY);
  useEffect(() => {
    if (!reviewPending) return;
    if (path === "/cleanup/discover") {
      setReviewPending(false);
      navigate("/cleanup/cleanup");
    } else if (path === "/cleanup/cleanup" || path === "/cleanup/review" || path === "/cleanup/organize/review") setReviewPending(false);
  }, [reviewPending, path, navigate, setReviewPending]);

  const pillar = (child: React.ReactNode) => (
    <div className="catalog-pillar catalog-pillar--library">
      <Button variant="ghost" size="sm" onClick={() => navigate("/cleanup/library")}>
        {t("catalog.backToSaveFiles")}
      </Button>
      {child}
    </div>
  );
  const review = (tabs: ReviewTab[], title: string) => (
    <CatalogReviewScreen
      key={title}
      scanResult={scanResult}
      onNewScan={() => setScanResult(null)}
      onResultChanged={(next) => next && setScanResult(next)}
      navigate={navigate}
      tabs={tabs}
      title={title}
    />
  );

  switch (path) {
    case "/cleanup/sources":
      return pillar(<CatalogSourcesScreen navigate={navigate} onSourceRemoved={(root) => dropRemovedRoot(store, root)} />);
    case "/cleanup/discover":
      return pillar(<DiscoverScreen store={store} navigate={navigate} hasPreviousResult={scanResult !== null} />);
    case "/cleanup/cleanup":
      return <ProtectPillarFrame navigate={navigate}>{review(CLEAN_UP_TABS, t("catalog.screen.cleanUp"))}</ProtectPillarFrame>;
    case "/cleanup/review":
    case "/cleanup/organize/review":
      return review(ORGANIZE_TABS, t("catalog.screen.organize"));
    case "/cleanup/organize":
    case "/cleanup/protect":
      return <CatalogExamplePreview path={path} navigate={navigate} />;
    case "/cleanup/archive":
      return (
        <ProtectPillarFrame navigate={navigate}>
          <ArchiveScreen navigate={navigate} />
        </ProtectPillarFrame>
      );
    case "/cleanup/preserve":
      return (
        <ProtectPillarFrame navigate={navigate}>
          <Suspense fallback={null}>
            <PreserveScreen navigate={navigate} />
          </Suspense>
        </ProtectPillarFrame>
      );
    case "/cleanup/pictures":
      return <PicturesOrganizer />;
    default:
      return (
        <Suspense fallback={<p className="catalog-empty-line">{t("catalog.save.opening")}</p>}>
          <SaveFilesScreen onClose={() => navigate("/cleanup/sources")} />
        </Suspense>
      );
  }
}

export default function CatalogModuleShell({ path = "/cleanup/library", navigate }: ModuleShellProps) {
  const organizePreview = path === "/cleanup/organize" || path === "/cleanup/protect";
  const body = isDesktopRuntime() ? <CatalogScreens path={path} navigate={navigate} /> : <p className="p-6 text-sm text-muted-foreground">{DESKTOP_ONLY_MESSAGE}</p>;
  return (
    <section className="contents" data-module="cleanup" data-route={path}>
      {organizePreview ? (
        body
      ) : (
        <div className="route-page route-page--cleanup" style={{ ["--module-accent" as string]: "var(--primary)" }}>
          {body}
        </div>
      )}
    </section>
  );
}
