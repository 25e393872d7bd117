// The cloud-archive card: the connection and its pairing, the album, uploads and restores, the stored
// originals of the album, and the review and restore dialogs.
import { useState, type FormEvent, type ReactNode } from "react";
import { Badge } from "../../../kit/badge";
import { Button } from "../../../kit/button";
import { Dialog, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle } from "../../../kit/dialog";
import { SettingsSectionCard } from "../../../kit/page-components";
import { formatCount } from "../../../services/format";
import { useT } from "../../../services/i18n-provider";
import { binarySize } from "../catalog-messages";
import type { QuillanOriginal } from "./archive-records";
import { ArchiveActionError, type ArchiveActions, type ArchiveCardState } from "./archive-state";
import { errorMessage, type ConnectionMessage } from "./connection";

export const formatArchiveBytes = binarySize;

export interface LocalSelection {
  count: number;
  bytes: number;
}

type DialogName = "connect" | "review" | "restore" | null;

function Values({ rows }: { rows: [string, ReactNode][] }) {
  return (
    <dl className="catalog-archive-values">
      {rows.map(([label, value]) => (
        <div key={label}>
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function Modal({ open, onClose, title, description, children, footer }: { open: boolean; onClose: () => void; title: string; description: string; children?: ReactNode; footer: ReactNode }) {
  return (
    <Dialog open={open} onOpenChange={(next: boolean) => (next ? undefined : onClose())}>
      <DialogPopup className="catalog-archive-dialog">
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>
        {children ? <DialogPanel>{children}</DialogPanel> : null}
        <DialogFooter>{footer}</DialogFooter>
      </DialogPopup>
    </Dialog>
  );
}

type ArchiveCardProps = { state: ArchiveCardState; actions: ArchiveActions; localSelection: LocalSelection };

// The card's own state: the alert line, which dialog is open, the typed address and album name, and the
// stored originals ticked for a restore.
function useArchiveCard({ state, actions }: ArchiveCardProps) {
  const t = useT();
  const [alert, setAlert] = useState<string | null>(null);
  const [dialog, setDialog] = useState<DialogName>(null);
  const [address, setAddress] = useState("");
  const [albumName, setAlbumName] = useState("");
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const ready = state.connection === "ready";
  const items = state.cloudItems;
  const selectedItems = items.filter((item) => chosen.has(item.id));
  const selectedBytes = selectedItems.reduce((sum, item) => sum + (item.sizeBytes ?? 0), 0);
  const messageText = (message: ConnectionMessage | string) => (typeof message === "string" ? message : t(message.key, message.params));

  const run = async (action: () => Promise<unknown>) => {
    setAlert(null);
    try {
      await action();
    } catch (error) {
      setAlert(error instanceof ArchiveActionError ? t(error.key) : errorMessage(error) || t("catalog.quillan.noResponse"));
    }
  };
  const openConnect = () => {
    setAddress(state.serverUrl);
    setDialog("connect");
  };
  const submitConnect = (event: FormEvent) => {
    event.preventDefault();
    if (!address.trim()) return;
    setDialog(null);
    void run(() => actions.startPairing(address));
  };
  const submitAlbum = (event: FormEvent) => {
    event.preventDefault();
    const title = albumName.trim();
    if (!title) return;
    void run(async () => {
      await actions.createAlbum(title);
      setAlbumName("");
    });
  };
  const openVerifyPage = () => void run(async () => void ((await actions.openVerifyPage()) || setAlert(t("catalog.quillan.unsafeVerifyUrl"))));
  const toggle = (id: string) =>
    setChosen((prev) => {
      const next = new Set(prev);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const allChosen = items.length > 0 && items.every((item) => chosen.has(item.id));
  const restore = () => {
    setDialog(null);
    void run(() => actions.restore(selectedItems.map((item) => item.id)));
  };
  return {
    alert, dialog, setDialog, address, setAddress, albumName, setAlbumName, chosen, setChosen, ready, items, selectedItems, selectedBytes,
    messageText, run, openConnect, submitConnect, submitAlbum, openVerifyPage, toggle, allChosen, restore,
  };
}

type ArchiveCardModel = ReturnType<typeof useArchiveCard>;

const connectionBadge = { ready: "catalog.quillan.connected", connecting: "catalog.quillan.connecting", disconnected: "catalog.quillan.notConnected" } as const;

export function QuillanArchiveCard(props: ArchiveCardProps) {
  const t = useT();
  const card = useArchiveCard(props);
  const { state, actions, localSelection } = props;
  return (
    <SettingsSectionCard title={t("catalog.quillan.title")} headerActions={<ArchiveHeaderActions state={state} actions={actions} card={card} />}>
      <div className="catalog-archive-card">
        <p className="text-sm text-muted-foreground">{t("catalog.quillan.intro")}</p>
        <Values
          rows={[
            [t("catalog.quillan.account"), <span className="ph-no-capture">{state.accountText ?? t("catalog.quillan.notConnected")}</span>],
            [t("catalog.quillan.plan"), state.planText ?? t("catalog.quillan.noPlan")],
            [t("catalog.quillan.storageUsed"), t("catalog.quillan.na")],
            [t("catalog.quillan.activeUploads"), formatCount(state.activeUploads)],
          ]}
        />
        {state.pairing ? <ArchivePairing pairing={state.pairing} actions={actions} card={card} /> : null}
        {card.alert ? (
          <p role="alert" className="text-sm text-destructive-foreground">
            {card.alert}
          </p>
        ) : null}
        {card.ready && state.albums ? <ArchiveAlbums state={state} albums={state.albums} actions={actions} card={card} /> : null}
        {state.uploadLine ? <p className="text-sm ph-no-capture">{state.uploadLine}</p> : null}
        {state.pull ? <ArchivePull pull={state.pull} actions={actions} card={card} /> : null}
        {state.message ? (
          <p className="text-sm">{card.messageText(state.message)}</p>
        ) : state.connection === "disconnected" ? (
          <p className="text-sm text-muted-foreground">{t("catalog.quillan.invite")}</p>
        ) : null}
        <ArchiveButtons localSelection={localSelection} card={card} />
        <CloudList items={card.items} ready={card.ready} chosen={card.chosen} allChosen={card.allChosen} toggle={card.toggle} setChosen={card.setChosen} selected={card.selectedItems.length} selectedBytes={card.selectedBytes} />
      </div>
      <ConnectDialog card={card} />
      <ReviewDialog state={state} localSelection={localSelection} card={card} />
      <RestoreDialog card={card} />
    </SettingsSectionCard>
  );
}

function ArchiveHeaderActions({ state, actions, card }: { state: ArchiveCardState; actions: ArchiveActions; card: ArchiveCardModel }) {
  const t = useT();
  return (
    <>
      <Badge variant={card.ready ? "success" : "outline"}>{t(connectionBadge[state.connection])}</Badge>
      {card.ready ? (
        <Button size="sm" variant="outline" onClick={() => void card.run(actions.disconnect)}>
          {t("catalog.quillan.disconnect")}
        </Button>
      ) : (
        <Button size="sm" disabled={state.connection === "connecting"} onClick={card.openConnect}>
          {t("catalog.quillan.connect")}
        </Button>
      )}
    </>
  );
}

function ArchivePairing({ pairing, actions, card }: { pairing: NonNullable<ArchiveCardState["pairing"]>; actions: ArchiveActions; card: ArchiveCardModel }) {
  const t = useT();
  return (
    <div className="catalog-archive-pairing" role="status">
      <p className="text-sm">
        {t("catalog.quillan.pairingBefore")} <strong className="catalog-archive-code">{pairing.userCode}</strong>
        {t("catalog.quillan.pairingAfter")}
      </p>
      {pairing.retrying ? <p className="text-sm text-muted-foreground">{t("catalog.quillan.retrying")}</p> : null}
      <div className="catalog-row">
        <Button size="sm" variant="outline" onClick={card.openVerifyPage}>
          {t("catalog.quillan.openService")}
        </Button>
        <Button size="sm" variant="ghost" onClick={() => void card.run(actions.cancelPairing)}>
          {t("catalog.cancel")}
        </Button>
      </div>
    </div>
  );
}

function ArchiveAlbums({ state, albums, actions, card }: { state: ArchiveCardState; albums: NonNullable<ArchiveCardState["albums"]>; actions: ArchiveActions; card: ArchiveCardModel }) {
  const t = useT();
  return (
    <div className="catalog-archive-albums">
      <label className="catalog-field">
        {t("catalog.quillan.album")}
        <select className="catalog-select" value={state.albumId ?? ""} onChange={(e) => e.target.value && actions.chooseAlbum(e.target.value)}>
          <option value="" disabled>
            {t("catalog.quillan.chooseAlbumOption")}
          </option>
          {albums.map((album) => (
            <option key={album.id} value={album.id}>
              {album.title}
            </option>
          ))}
        </select>
      </label>
      <form className="catalog-row" onSubmit={card.submitAlbum}>
        <label className="catalog-field">
          {t("catalog.quillan.newAlbum")}
          <input className="catalog-input" maxLength={200} placeholder={t("catalog.quillan.newAlbumHint")} value={card.albumName} onChange={(e) => card.setAlbumName(e.target.value)} />
        </label>
        <Button size="sm" type="submit" variant="outline" className="self-end">
          {t("catalog.quillan.createAlbum")}
        </Button>
      </form>
    </div>
  );
}

function ArchivePull({ pull, actions, card }: { pull: NonNullable<ArchiveCardState["pull"]>; actions: ArchiveActions; card: ArchiveCardModel }) {
  const t = useT();
  return (
    <div className="catalog-row">
      <p className="text-sm ph-no-capture" role="status">
        {pull.label}
      </p>
      {pull.canPause ? (
        <Button size="sm" variant="outline" onClick={() => void card.run(actions.pausePull)}>
          {t("catalog.quillan.pause")}
        </Button>
      ) : null}
      {pull.canResume ? (
        <Button size="sm" variant="outline" onClick={() => void card.run(actions.resumePull)}>
          {t("catalog.quillan.resume")}
        </Button>
      ) : null}
    </div>
  );
}

function ArchiveButtons({ localSelection, card }: { localSelection: LocalSelection; card: ArchiveCardModel }) {
  const t = useT();
  const { ready } = card;
  return (
    <>
      <div className="catalog-row">
        <Button size="sm" variant="outline" disabled>
          {t("catalog.quillan.uploadFiles")}
        </Button>
        <Button size="sm" variant="outline" disabled>
          {t("catalog.quillan.uploadFolder")}
        </Button>
        <Button size="sm" variant="outline" disabled={!ready || localSelection.count === 0} onClick={() => card.setDialog("review")}>
          {localSelection.count > 0 ? t("catalog.quillan.reviewSelected", { n: formatCount(localSelection.count) }) : t("catalog.quillan.review")}
        </Button>
        <Button size="sm" disabled={!ready || card.selectedItems.length === 0} onClick={() => card.setDialog("restore")}>
          {t("catalog.quillan.restoreSelected")}
        </Button>
      </div>
      {!ready ? (
        <div className="text-xs text-muted-foreground">
          <p>{t("catalog.quillan.connectFirstReview")}</p>
          <p>{t("catalog.quillan.connectFirstRestore")}</p>
        </div>
      ) : (
        // Files reach the service only as saves: the connected card says where uploads are made.
        <p className="text-xs text-muted-foreground">{t("catalog.quillan.uploadWhere")}</p>
      )}
      <p className="text-sm text-muted-foreground">
        {localSelection.count > 0
          ? t("catalog.quillan.localSelected", { count: localSelection.count, n: formatCount(localSelection.count), size: formatArchiveBytes(localSelection.bytes) })
          : t("catalog.quillan.localNone")}
      </p>
    </>
  );
}

function ConnectDialog({ card }: { card: ArchiveCardModel }) {
  const t = useT();
  return (
    <Modal
      open={card.dialog === "connect"}
      onClose={() => card.setDialog(null)}
      title={t("catalog.quillan.connectTitle")}
      description={t("catalog.quillan.connectText")}
      footer={
        <>
          <Button variant="ghost" onClick={() => card.setDialog(null)}>
            {t("catalog.cancel")}
          </Button>
          <Button type="submit" form="catalog-quillan-connect" disabled={!card.address.trim()}>
            {t("catalog.quillan.getCode")}
          </Button>
        </>
      }
    >
      <form id="catalog-quillan-connect" onSubmit={card.submitConnect}>
        <label className="catalog-field">
          {t("catalog.quillan.address")}
          <input className="catalog-input ph-no-capture" type="text" inputMode="url" placeholder="https://archive.example.com" value={card.address} onChange={(e) => card.setAddress(e.target.value)} />
        </label>
      </form>
    </Modal>
  );
}

function ReviewDialog({ state, localSelection, card }: { state: ArchiveCardState; localSelection: LocalSelection; card: ArchiveCardModel }) {
  const t = useT();
  return (
    <Modal
      open={card.dialog === "review"}
      onClose={() => card.setDialog(null)}
      title={t("catalog.quillan.reviewTitle")}
      description={t("catalog.quillan.reviewText")}
      footer={
        <>
          <Button variant="ghost" onClick={() => card.setDialog(null)}>
            {t("catalog.cancel")}
          </Button>
          <Button disabled>{t("catalog.quillan.startUpload", { count: localSelection.count, n: formatCount(localSelection.count) })}</Button>
        </>
      }
    >
      <Values
        rows={[
          [t("catalog.quillan.files"), formatCount(localSelection.count)],
          [t("catalog.quillan.totalSize"), formatArchiveBytes(localSelection.bytes)],
          [t("catalog.quillan.destination"), t("catalog.quillan.destinationCloud")],
          [t("catalog.quillan.account"), <span className="ph-no-capture">{state.accountText ?? t("catalog.quillan.notConnected")}</span>],
          [t("catalog.quillan.completion"), t("catalog.quillan.completionSteps")],
        ]}
      />
      <p className="text-sm text-muted-foreground">{card.ready ? t("catalog.quillan.reviewNoteConnected") : t("catalog.quillan.reviewNote")}</p>
    </Modal>
  );
}

function RestoreDialog({ card }: { card: ArchiveCardModel }) {
  const t = useT();
  const count = card.selectedItems.length;
  return (
    <Modal
      open={card.dialog === "restore"}
      onClose={() => card.setDialog(null)}
      title={t("catalog.quillan.restoreTitle")}
      description={t("catalog.quillan.restoreText")}
      footer={
        <>
          <Button variant="ghost" onClick={() => card.setDialog(null)}>
            {t("catalog.cancel")}
          </Button>
          <Button onClick={card.restore}>{t("catalog.quillan.chooseFolder", { count, n: formatCount(count) })}</Button>
        </>
      }
    >
      <Values
        rows={[
          [t("catalog.quillan.items"), formatCount(count)],
          [t("catalog.quillan.storedSize"), formatArchiveBytes(card.selectedBytes)],
          [t("catalog.quillan.expectedWait"), t("catalog.quillan.expectedWaitValue")],
        ]}
      />
      <p className="text-sm text-muted-foreground">{t("catalog.quillan.restoreNote")}</p>
    </Modal>
  );
}

function CloudList(props: {
  items: QuillanOriginal[];
  ready: boolean;
  chosen: ReadonlySet<string>;
  allChosen: boolean;
  toggle: (id: string) => void;
  setChosen: (next: ReadonlySet<string>) => void;
  selected: number;
  selectedBytes: number;
}) {
  const t = useT();
  const { items, ready, chosen, allChosen, toggle, setChosen, selected, selectedBytes } = props;
  return (
    <section className="catalog-archive-cloud" aria-labelledby="catalog-archive-cloud-title">
      <h3 id="catalog-archive-cloud-title" className="text-sm font-medium">
        {t("catalog.quillan.cloudTitle")}
      </h3>
      <p className="text-xs text-muted-foreground">{t("catalog.quillan.cloudText")}</p>
      {selected > 0 ? <p className="text-xs">{t("catalog.quillan.cloudSelected", { n: formatCount(selected), size: formatArchiveBytes(selectedBytes) })}</p> : null}
      {items.length === 0 ? (
        <div className="catalog-empty-line">
          <p className="font-medium">{t(ready ? "catalog.quillan.noItems" : "catalog.quillan.connectToList")}</p>
          <p>{t("catalog.quillan.noItemsText")}</p>
        </div>
      ) : (
        <table className="catalog-simple-table">
          <thead>
            <tr>
              <th>
                <input type="checkbox" aria-label={t("catalog.quillan.selectAll")} checked={allChosen} onChange={() => setChosen(allChosen ? new Set() : new Set(items.map((item) => item.id)))} />
              </th>
              <th>{t("catalog.quillan.col.name")}</th>
              <th>{t("catalog.quillan.col.path")}</th>
              <th>{t("catalog.quillan.col.state")}</th>
              <th>{t("catalog.quillan.col.size")}</th>
              <th>{t("catalog.quillan.col.archived")}</th>
            </tr>
          </thead>
          <tbody className="ph-no-capture">
            {items.map((item) => (
              <tr key={item.id}>
                <td>
                  <input type="checkbox" aria-label={t("catalog.quillan.selectItem", { name: item.name })} checked={chosen.has(item.id)} onChange={() => toggle(item.id)} />
                </td>
                <td>{item.name}</td>
                <td>{item.folderPath ?? ""}</td>
                <td>{t(item.status === "ready" ? "catalog.quillan.archived" : "catalog.quillan.uploadingState")}</td>
                <td>{formatArchiveBytes(item.sizeBytes ?? 0)}</td>
                <td>{t("catalog.quillan.na")}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
