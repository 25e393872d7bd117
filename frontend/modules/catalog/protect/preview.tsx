// The Organize and Protect pages as a preview on three example collections: nothing is sent to the
// engine, nothing is stored, and every action opens a dialog that says it is only a preview. Each page
// also opens the real screen that exists for it (the pictures organiser, the cloud archive).
import { useState, type ReactNode } from "react";
import { Alert, AlertDescription } from "../../../kit/alert";
import { Badge } from "../../../kit/badge";
import { Button } from "../../../kit/button";
import { Dialog, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle } from "../../../kit/dialog";
import { formatCount } from "../../../services/format";
import { useT } from "../../../services/i18n-provider";
import type { CatalogTextKey } from "../catalog-messages";
import "./preview.css";

type Navigate = (path: string) => void;

export interface ExampleCollection {
  id: "family" | "laptop" | "trips";
  name: CatalogTextKey;
  files: number;
  size: string;
  locations: CatalogTextKey[];
  health: CatalogTextKey;
  lastCheck: CatalogTextKey;
}

export const EXAMPLE_COLLECTIONS: readonly ExampleCollection[] = [
  {
    id: "family",
    name: "catalog.preview.family",
    files: 18426,
    size: "126.4 GB",
    locations: ["catalog.preview.loc.nasFamily", "catalog.preview.loc.usbArchive"],
    health: "catalog.preview.health.checked",
    lastCheck: "catalog.preview.check.today",
  },
  {
    id: "laptop",
    name: "catalog.preview.laptop",
    files: 7293,
    size: "38.2 GB",
    locations: ["catalog.preview.loc.nasLaptop"],
    health: "catalog.preview.health.oneCopy",
    lastCheck: "catalog.preview.check.yesterday",
  },
  {
    id: "trips",
    name: "catalog.preview.trips",
    files: 4218,
    size: "54.8 GB",
    locations: ["catalog.preview.loc.usbPhoto", "catalog.preview.loc.cloud"],
    health: "catalog.preview.health.offline",
    lastCheck: "catalog.preview.check.sep",
  },
];

export const EXAMPLE_TOOLS: readonly { title: CatalogTextKey; description: CatalogTextKey; example: CatalogTextKey }[] = [
  { title: "catalog.preview.tool.rename", description: "catalog.preview.tool.renameText", example: "catalog.preview.tool.renameExample" },
  { title: "catalog.preview.tool.arrange", description: "catalog.preview.tool.arrangeText", example: "catalog.preview.tool.arrangeExample" },
  { title: "catalog.preview.tool.metadata", description: "catalog.preview.tool.metadataText", example: "catalog.preview.tool.metadataExample" },
  { title: "catalog.preview.tool.pictures", description: "catalog.preview.tool.picturesText", example: "catalog.preview.tool.picturesExample" },
  { title: "catalog.preview.tool.duplicates", description: "catalog.preview.tool.duplicatesText", example: "catalog.preview.tool.duplicatesExample" },
  { title: "catalog.preview.tool.more", description: "catalog.preview.tool.moreText", example: "catalog.preview.tool.moreExample" },
];

const NOTICES: Record<ExampleCollection["id"], { text: CatalogTextKey; warning: boolean }> = {
  family: { text: "catalog.preview.notice.family", warning: false },
  laptop: { text: "catalog.preview.notice.laptop", warning: true },
  trips: { text: "catalog.preview.notice.trips", warning: true },
};

/** The real screen a preview dialog leads to, where one exists. */
const ORGANIZE_REVIEW: [CatalogTextKey, string] = ["catalog.preview.openOrganizeReview", "/cleanup/review"];
const SAVE_FILES: [CatalogTextKey, string] = ["catalog.preview.openSaveFiles", "/cleanup/library"];
const OPENS: Partial<Record<CatalogTextKey, [CatalogTextKey, string]>> = {
  "catalog.preview.tool.rename": ORGANIZE_REVIEW,
  "catalog.preview.tool.arrange": ORGANIZE_REVIEW,
  "catalog.preview.tool.metadata": ORGANIZE_REVIEW,
  "catalog.preview.tool.more": ORGANIZE_REVIEW,
  "catalog.preview.tool.pictures": ["catalog.preview.openPictures", "/cleanup/pictures"],
  "catalog.preview.tool.duplicates": ["catalog.preview.openCleanUp", "/cleanup/cleanup"],
  "catalog.preview.addCopy": SAVE_FILES,
  "catalog.preview.verify": SAVE_FILES,
  "catalog.preview.cloudTitle": ["catalog.preview.openArchive", "/cleanup/archive"],
};

function Scope({ chosen, onChoose }: { chosen: ExampleCollection; onChoose: (c: ExampleCollection) => void }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  return (
    <div className="catalog-preview-scope">
      <span className="catalog-eyebrow">{t("catalog.preview.workingOn")}</span>
      <details open={open} onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)}>
        <summary>{`${t(chosen.name)} ▾`}</summary>
        <ul className="catalog-preview-scope__list">
          {EXAMPLE_COLLECTIONS.map((c) => (
            <li key={c.id}>
              <Button
                size="sm"
                variant={c.id === chosen.id ? "secondary" : "ghost"}
                onClick={() => {
                  onChoose(c);
                  setOpen(false);
                }}
              >
                {t(c.name)}
              </Button>
            </li>
          ))}
        </ul>
      </details>
      <span className="text-sm text-muted-foreground">{t("catalog.preview.filesSize", { n: formatCount(chosen.files), size: chosen.size })}</span>
    </div>
  );
}

// The example collection shown and the example dialog open over it.
function useExamplePreview() {
  const t = useT();
  const [chosen, setChosen] = useState<ExampleCollection>(EXAMPLE_COLLECTIONS[0]);
  const [dialog, setDialog] = useState<CatalogTextKey | null>(null);
  const name = t(chosen.name);
  const filesSize = t("catalog.preview.filesSize", { n: formatCount(chosen.files), size: chosen.size });
  return { chosen, setChosen, dialog, setDialog, name, filesSize };
}

type ExamplePreview = ReturnType<typeof useExamplePreview>;

export function CatalogExamplePreview({ path, navigate }: { path: string; navigate: Navigate }) {
  const t = useT();
  const preview = useExamplePreview();
  const protect = path === "/cleanup/protect";
  return (
    <div className="catalog-screen catalog-preview-page route-page route-page--cleanup" data-preview={protect ? "protect" : "organize"}>
      <Alert variant="info">
        <AlertDescription>{t("catalog.preview.banner")}</AlertDescription>
      </Alert>
      {protect ? <ProtectExample preview={preview} /> : <OrganizeExample preview={preview} />}
      <ExampleDialog preview={preview} navigate={navigate} />
    </div>
  );
}

function ProtectExample({ preview }: { preview: ExamplePreview }) {
  const t = useT();
  const { chosen, setChosen, setDialog, name, filesSize } = preview;
  const notice = NOTICES[chosen.id];
  return (
    <>
      <Heading eyebrow="catalog.preview.protectEyebrow" title="catalog.preview.protectTitle" text="catalog.preview.protectText" />
      <Scope chosen={chosen} onChoose={setChosen} />
      <Alert variant={notice.warning ? "warning" : "default"}>
        <AlertDescription>{t(notice.text)}</AlertDescription>
      </Alert>
      <section className="catalog-preview-block" aria-labelledby="catalog-preview-copies">
        <div className="catalog-row catalog-preview-block__head">
          <h2 id="catalog-preview-copies" className="text-base font-medium">
            {t("catalog.preview.copiesOf", { name })}
          </h2>
          <Button size="sm" variant="outline" onClick={() => setDialog("catalog.preview.addCopy")}>
            {t("catalog.preview.addCopyButton")}
          </Button>
        </div>
        <ul className="catalog-root-list">
          {chosen.locations.map((location, index) => (
            <li key={location} className="catalog-root">
              <span className="catalog-root__main">
                <span>{t(location)}</span>
                <span className="catalog-root__meta">{filesSize}</span>
                <span className="catalog-root__meta">{t("catalog.preview.lastVerification", { when: t(chosen.lastCheck) })}</span>
              </span>
              <Badge variant={chosen.id === "trips" && index === 0 ? "warning" : "success"}>
                {t(chosen.id === "trips" && index === 0 ? "catalog.preview.badgeOffline" : "catalog.preview.badgePassed")}
              </Badge>
            </li>
          ))}
        </ul>
        <div className="catalog-row">
          <Button variant="outline" onClick={() => setDialog("catalog.preview.verify")}>
            {t("catalog.preview.verify")}
          </Button>
          <span className="text-sm text-muted-foreground">{t("catalog.preview.verifyText")}</span>
        </div>
      </section>
      <section className="catalog-preview-block" aria-labelledby="catalog-preview-offsite">
        <span className="catalog-eyebrow">{t("catalog.preview.offsite")}</span>
        <h2 id="catalog-preview-offsite" className="text-base font-medium">
          {t("catalog.preview.cloudTitle")}
        </h2>
        <p className="text-sm text-muted-foreground">{t("catalog.preview.cloudText")}</p>
        <div>
          <Button variant="outline" onClick={() => setDialog("catalog.preview.cloudTitle")}>
            {t("catalog.preview.exploreCloud")}
          </Button>
        </div>
      </section>
      <section className="catalog-preview-block" aria-labelledby="catalog-preview-across">
        <h2 id="catalog-preview-across" className="text-base font-medium">
          {t("catalog.preview.across")}
        </h2>
        <ul className="catalog-root-list">
          {EXAMPLE_COLLECTIONS.map((c) => (
            <li key={c.id} className="catalog-root">
              <span className="catalog-root__main">
                <span>{t(c.name)}</span>
                <span className="catalog-root__meta">{t("catalog.preview.locationsLine", { count: c.locations.length, n: formatCount(c.locations.length), when: t(c.lastCheck) })}</span>
              </span>
              <Button size="sm" variant={c.id === chosen.id ? "secondary" : "outline"} onClick={() => setChosen(c)}>
                {t(c.health)}
              </Button>
            </li>
          ))}
        </ul>
      </section>
    </>
  );
}

function OrganizeExample({ preview }: { preview: ExamplePreview }) {
  const t = useT();
  return (
    <>
      <Heading eyebrow="catalog.preview.organizeEyebrow" title="catalog.preview.organizeTitle" text="catalog.preview.organizeText" />
      <Scope chosen={preview.chosen} onChoose={preview.setChosen} />
      <ul className="catalog-preview-tools">
        {EXAMPLE_TOOLS.map((tool) => (
          <li key={tool.title}>
            <button type="button" className="catalog-preview-tool" onClick={() => preview.setDialog(tool.title)}>
              <span className="font-medium">{t(tool.title)}</span>
              <span className="text-sm text-muted-foreground">{t(tool.description)}</span>
              <span className="text-xs">{t(tool.example)}</span>
            </button>
          </li>
        ))}
      </ul>
      <Alert>
        <AlertDescription>{t("catalog.preview.organizeNotice")}</AlertDescription>
      </Alert>
    </>
  );
}

function ExampleDialog({ preview, navigate }: { preview: ExamplePreview; navigate: Navigate }) {
  const t = useT();
  const { dialog, setDialog } = preview;
  const opens = dialog ? OPENS[dialog] : undefined;
  return (
    <Dialog open={dialog !== null} onOpenChange={(next: boolean) => (next ? undefined : setDialog(null))}>
      <DialogPopup className="catalog-archive-dialog">
        <DialogHeader>
          <DialogTitle>{dialog ? t(dialog) : ""}</DialogTitle>
          <DialogDescription>{t("catalog.preview.dialogNote")}</DialogDescription>
        </DialogHeader>
        <DialogPanel>
          <div className="flex flex-col gap-2 text-sm">
            <ExampleDialogText preview={preview} />
          </div>
        </DialogPanel>
        <DialogFooter>
          {opens ? (
            <Button variant="outline" onClick={() => navigate(opens[1])}>
              {t(opens[0])}
            </Button>
          ) : null}
          <Button onClick={() => setDialog(null)}>{t("catalog.preview.close")}</Button>
        </DialogFooter>
      </DialogPopup>
    </Dialog>
  );
}

function ExampleDialogText({ preview }: { preview: ExamplePreview }) {
  const t = useT();
  const { dialog, name, filesSize } = preview;
  const tool = EXAMPLE_TOOLS.find((x) => x.title === dialog);
  if (dialog === "catalog.preview.cloudTitle")
    return (
      <>
        <p className="font-medium">{t("catalog.preview.cloudPrice")}</p>
        <p>{t("catalog.preview.cloudOffer")}</p>
        <p className="text-muted-foreground">{t("catalog.preview.cloudNotConnected")}</p>
      </>
    );
  if (tool)
    return (
      <>
        <p>{t("catalog.preview.collectionLine", { name })}</p>
        <p className="font-medium">{t("catalog.preview.exampleProposal")}</p>
        <p>{t(tool.example)}</p>
        <p className="text-muted-foreground">{t("catalog.preview.toolNote")}</p>
      </>
    );
  if (!dialog) return null;
  return (
    <>
      <p>{t("catalog.preview.collectionFull", { name, filesSize })}</p>
      <p>{t(dialog === "catalog.preview.verify" ? "catalog.preview.verifyDialog" : "catalog.preview.addCopyDialog")}</p>
      <Alert variant="warning">
        <AlertDescription>{t("catalog.preview.examplePlan")}</AlertDescription>
      </Alert>
    </>
  );
}

function Heading({ eyebrow, title, text }: { eyebrow: CatalogTextKey; title: CatalogTextKey; text: CatalogTextKey }) {
  const t = useT();
  return (
    <header className="catalog-preview-heading">
      <span className="catalog-eyebrow">{t(eyebrow)}</span>
      <h1 className="text-2xl font-semibold">{t(title)}</h1>
      <p className="text-sm text-muted-foreground">{t(text)}</p>
    </header>
  );
}

/** The frame of the Protect screens: a way back to the Protect page above the screen it holds. */
export function ProtectPillarFrame({ navigate, children }: { navigate: Navigate; children: ReactNode }) {
  const t = useT();
  return (
    <div className="catalog-pillar catalog-pillar--protect">
      <Button variant="ghost" size="sm" onClick={() => navigate("/cleanup/protect")}>
        {t("catalog.preview.backToBackups")}
      </Button>
      {children}
    </div>
  );
}
