// The Rip CD page: the step-by-step wizard for one disc (drive, identify, tracks, outputs, progress,
// results) and Auto-rip for every drive at once. Offered where the audio engine says it can rip.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Alert, AlertDescription, AlertTitle } from "../../../kit/alert";
import { Badge } from "../../../kit/badge";
import { Button } from "../../../kit/button";
import { Card, CardDescription, CardHeader, CardPanel, CardTitle } from "../../../kit/card";
import { CheckboxField } from "../../../kit/checkbox-field";
import { DraftTextInput, Input } from "../../../kit/input";
import { Progress } from "../../../kit/progress";
import { openFolderInNative } from "../../../services/native";
import { FolderIcon } from "lucide-react";
import { PresetControls } from "../../../presets/preset-controls";
import type { TranslationKey, Translator } from "../../../services/i18n";
import { useT } from "../../../services/i18n-provider";
import { WizardNavBar, type WizardNavBack, type WizardNavNext } from "../../../wizard/frame";
import { useConvertMode, useRegisterConvertModeSidebarSlot } from "../../../wizard/mode";
import type { ConvertMode } from "../../../wizard/records";
import { audioSimpleFormatCards } from "../controls/format-table";
import { AUDIO_OUTPUT_FORMATS } from "../../../formats/formats.generated";
import type { BatchRipDrive } from "../answers";
import type { BatchRipFlow, CdRipFlow } from "./rip-flow";
import { coverUrlAllowed, isCardActive, PLAYLIST_FORMATS, resultTitle, ripFormatCards, unmatchedReason, type DiscMatch } from "./rip-model";
import "./rip.css";

const FORMAT_LABELS: Record<string, string> = {
  wav: "WAV", flac: "FLAC", aiff: "AIFF", mp3: "MP3", "m4a-aac": "AAC (M4A)", "m4a-alac": "ALAC (M4A)", "ogg-vorbis": "Ogg Vorbis",
  "ogg-opus": "Opus (Ogg)", opus: "Opus", wma: "WMA", ac3: "AC-3", mp2: "MP2",
};
const TEMPLATE_TOKENS = "{albumArtist}, {album}, {year}, {genre}, {discNumber}, {trackNumber}, {title}, {artist}";
const ACTIVE_STATUSES = new Set(["detecting", "identifying", "copying-data", "ripping", "finalizing", "ejecting"]);
const AUTO_RIP_STATUS_KEYS: Record<string, TranslationKey> = {
  idle: "audio.rip.status.idle", detecting: "audio.rip.status.detecting", identifying: "audio.rip.status.identifying", "copying-data": "audio.rip.status.copyingData",
  ripping: "audio.rip.status.ripping", finalizing: "audio.rip.status.finalizing", ejecting: "audio.rip.status.ejecting", error: "audio.rip.status.error",
  unsupported: "audio.rip.status.unsupported",
};
const DISC_MEDIA_KEYS: Record<string, TranslationKey> = {
  "cd-audio": "audio.rip.media.cdAudio", dvd: "audio.rip.media.dvd", data: "audio.rip.media.data", empty: "audio.rip.media.empty", unknown: "audio.rip.media.unknown",
};
const countOf = (n: number) => ({ count: n, n: n.toLocaleString("en-US") });

const two = (n: number) => String(n).padStart(2, "0");
const fileName = (p: string) => p.split(/[\\/]/).pop() ?? p;

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="rip-field">
      <span className="rip-field__label">{label}</span>
      {children}
    </label>
  );
}

function ConflictField({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const t = useT();
  const choices = [["rename", t("audio.rip.conflict.rename")], ["skip", t("audio.rip.conflict.skip")], ["overwrite", t("audio.rip.conflict.overwrite")]] as const;
  return (
    <fieldset className="rip-fieldset">
      <legend className="rip-field__label">{t("audio.rip.conflict.title")}</legend>
      {choices.map(([id, label]) => (
        <label key={id} className="rip-radio">
          <input type="radio" name="rip-conflict" checked={value === id} onChange={() => onChange(id)} /> {label}
        </label>
      ))}
      <p className="rip-note">
        {value === "overwrite"
          ? t("audio.rip.conflict.overwriteNote")
          : t("audio.rip.conflict.savedNote")}
      </p>
    </fieldset>
  );
}

function OutputOptions(props: {
  outputRoot: string; setOutputRoot: (v: string) => void; pick: () => void; formats: string[]; toggleFormat: (id: string) => void;
  playlists: string[]; togglePlaylist: (id: string) => void; folderTemplate: string; setFolderTemplate: (v: string) => void;
  fileTemplate: string; setFileTemplate: (v: string) => void;
}) {
  const t = useT();
  return (
    <>
      <Field label={t("audio.rip.outputFolder")}>
        <span className="rip-row">
          <DraftTextInput className="ph-no-capture" value={props.outputRoot} onCommit={props.setOutputRoot} tellsFilled aria-label={t("audio.rip.outputFolder")} />
          <Button variant="outline" onClick={props.pick}>{t("audio.rip.pickOutputFolder")}</Button>
        </span>
      </Field>
      <fieldset className="rip-fieldset">
        <legend className="rip-field__label">{t("audio.rip.encodeTo")}</legend>
        <div className="rip-grid">
          {AUDIO_OUTPUT_FORMATS.map((f) => (
            <CheckboxField key={f} variant="inline" name={`format-${f}`} label={FORMAT_LABELS[f] ?? f} checked={props.formats.includes(f)} onChange={() => props.toggleFormat(f)} />
          ))}
        </div>
      </fieldset>
      <fieldset className="rip-fieldset">
        <legend className="rip-field__label">{t("audio.rip.playlists")}</legend>
        <div className="rip-grid">
          {PLAYLIST_FORMATS.map((f) => (
            <CheckboxField key={f} variant="inline" name={`playlist-${f}`} label={`.${f}`} checked={props.playlists.includes(f)} onChange={() => props.togglePlaylist(f)} />
          ))}
        </div>
      </fieldset>
      <Field label={t("audio.rip.folderTemplate")}>
        <DraftTextInput value={props.folderTemplate} onCommit={props.setFolderTemplate} aria-label={t("audio.rip.folderTemplate")} />
        <span className="rip-note">{t("audio.rip.tokens", { tokens: TEMPLATE_TOKENS })}</span>
      </Field>
      <Field label={t("audio.rip.fileTemplate")}>
        <DraftTextInput value={props.fileTemplate} onCommit={props.setFileTemplate} aria-label={t("audio.rip.fileTemplate")} />
        <span className="rip-note">{t("audio.rip.tokens", { tokens: TEMPLATE_TOKENS })}. {t("audio.rip.trackAlias", { track: "{track}", trackNumber: "{trackNumber}" })}</span>
      </Field>
    </>
  );
}

// --- wizard steps ---------------------------------------------------------------------------------

function SelectDrive({ flow, mode }: { flow: CdRipFlow; mode: ConvertMode }) {
  const t = useT();
  if (mode === "simple") {
    return (
      <Card>
        <CardHeader>
          <CardTitle>{t("audio.rip.insertTitle")}</CardTitle>
          <CardDescription>{t("audio.rip.insertText")}</CardDescription>
        </CardHeader>
        <CardPanel>
          {flow.drives.length === 0 ? (
            flow.isLoading ? <p>{t("audio.rip.lookingForDrives")}</p> : (
              <div>
                <p><strong>{t("audio.rip.noDrive")}</strong></p>
                <p className="rip-note">{t("audio.rip.noDriveText")}</p>
              </div>
            )
          ) : (
            <fieldset className="rip-fieldset" aria-label={t("audio.rip.drives")}>
              {flow.drives.map((d) => (
                <label key={d.id} className="rip-radio rip-drive">
                  <input type="radio" name="rip-drive" checked={flow.selectedDriveId === d.id} onChange={() => flow.setSelectedDriveId(d.id)} />
                  <span>{d.displayName || d.id}</span>
                  <Badge variant={d.mediaPresent ? "success" : "outline"}>{d.mediaPresent ? t("audio.rip.discInserted") : t("audio.rip.waitingForDisc")}</Badge>
                </label>
              ))}
            </fieldset>
          )}
        </CardPanel>
      </Card>
    );
  }
  return (
    <Card>
      <CardHeader>
        <CardTitle>{t("audio.rip.pickDrive")}</CardTitle>
        <CardDescription>{t("audio.rip.pickDriveText")}</CardDescription>
      </CardHeader>
      <CardPanel>
        {flow.drives.length === 0 ? (
          <p>{flow.isLoading ? t("audio.rip.scanningDrives") : t("audio.rip.noDrivesDetected")}</p>
        ) : (
          <fieldset className="rip-fieldset" aria-label={t("audio.rip.drives")}>
            {flow.drives.map((d) => (
              <label key={d.id} className="rip-radio rip-drive">
                <input type="radio" name="rip-drive" checked={flow.selectedDriveId === d.id} onChange={() => flow.setSelectedDriveId(d.id)} />
                <span>{d.displayName || d.id}</span>
                <Badge variant={d.mediaPresent ? "success" : "outline"}>{d.mediaPresent ? t("audio.rip.discInserted") : t("audio.rip.noDisc")}</Badge>
              </label>
            ))}
          </fieldset>
        )}
      </CardPanel>
    </Card>
  );
}

const matchLine = (t: Translator, m: DiscMatch, withLabel: boolean) => (
  <span>
    <strong>{m.title || t("audio.rip.untitled")}</strong> · {m.artist || t("audio.rip.unknownArtist")}
    {m.year ? ` · ${m.year}` : ""} · {m.source}
    {withLabel && m.label ? ` · ${m.label}` : ""}
  </span>
);

function MatchList({ flow, withLabel }: { flow: CdRipFlow; withLabel: boolean }) {
  const t = useT();
  return (
    <fieldset className="rip-fieldset" aria-label={t("audio.rip.matches")}>
      {flow.matches.map((m, i) => (
        <label key={i} className="rip-radio">
          <input type="radio" name="rip-match" checked={flow.selectedMatchIndex === i} onChange={() => flow.chooseMatch(i)} />
          {matchLine(t, m, withLabel)}
        </label>
      ))}
    </fieldset>
  );
}

function SimpleIdentify({ flow, audio }: { flow: CdRipFlow; audio: number }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const match = flow.matches[flow.selectedMatchIndex] ?? flow.matches[0];
  return (
    <Card className="ph-no-capture">
      <CardHeader>
        <CardTitle>{match ? match.title || t("audio.rip.untitledAlbum") : t("audio.rip.unknownDisc")}</CardTitle>
        <CardDescription>
          {match ? `${match.artist || t("audio.rip.unknownArtist")}${match.year ? ` · ${match.year}` : ""} · ${t("audio.rip.tracks", countOf(audio))}` : t("audio.rip.noMatch")}
        </CardDescription>
      </CardHeader>
      {flow.matches.length > 1 ? (
        <CardPanel className="rip-stack">
          <Button variant="outline" className="w-fit" aria-expanded={open} onClick={() => setOpen(!open)}>{open ? t("audio.rip.hideAlternatives") : t("audio.rip.reselect")}</Button>
          {open ? <MatchList flow={flow} withLabel={false} /> : null}
        </CardPanel>
      ) : null}
    </Card>
  );
}

function Identify({ flow, mode }: { flow: CdRipFlow; mode: ConvertMode }) {
  const t = useT();
  if (!flow.toc) {
    return (
      <Card>
        <CardHeader>
          <CardTitle>{t("audio.rip.readingDisc")}</CardTitle>
          <CardDescription>{t("audio.rip.readingDiscText")}</CardDescription>
        </CardHeader>
        <CardPanel>{flow.isLoading ? t("audio.rip.fewSeconds") : t("audio.rip.noDiscLoaded")}</CardPanel>
      </Card>
    );
  }
  const audio = flow.toc.tracks.filter((track) => !track.isDataTrack).length;
  const n = flow.matches.length;
  if (mode === "simple") return <SimpleIdentify flow={flow} audio={audio} />;
  return (
    <Card className="ph-no-capture">
      <CardHeader>
        <CardTitle>{t("audio.rip.identifyTitle")}</CardTitle>
        <CardDescription>
          {t("audio.rip.potentialMatches", { ...countOf(n), tracks: audio })}
        </CardDescription>
      </CardHeader>
      <CardPanel>
        {n === 0 ? <p>{t("audio.rip.noMatch")}</p> : null}
        <MatchList flow={flow} withLabel />
      </CardPanel>
    </Card>
  );
}

function ReviewTracks({ flow, mode }: { flow: CdRipFlow; mode: ConvertMode }) {
  const t = useT();
  const [perTrack, setPerTrack] = useState(false);
  const wide = mode === "advanced" || perTrack;
  const match = flow.matches[flow.selectedMatchIndex];
  const cover = flow.selectedCoverArt;
  const thumbs = (match?.coverArt ?? []).filter((c) => coverUrlAllowed(c.thumbnailUrl || c.url)).slice(0, 6);
  return (
    <Card className="ph-no-capture">
      <CardHeader>
        <CardTitle>{t("audio.rip.reviewTracks")}</CardTitle>
        <CardDescription>{mode === "simple" ? t("audio.rip.reviewTracksSimple") : t("audio.rip.reviewTracksAdvanced")}</CardDescription>
        {mode === "simple" ? (
          <Button variant="outline" className="w-fit" aria-expanded={perTrack} onClick={() => setPerTrack(!perTrack)}>{perTrack ? t("audio.rip.hidePerTrack") : t("audio.rip.editPerTrack")}</Button>
        ) : null}
      </CardHeader>
      <CardPanel className="rip-review">
        <div className="rip-cover">
          {cover && coverUrlAllowed(cover.url) ? <img src={cover.thumbnailUrl && coverUrlAllowed(cover.thumbnailUrl) ? cover.thumbnailUrl : cover.url} alt={t("audio.rip.chosenCover")} /> : <span>{t("audio.rip.noCover")}</span>}
          <div className="rip-thumbs">
            {thumbs.map((c) => (
              <button key={c.url} type="button" onClick={() => flow.setSelectedCoverArt(c)} aria-label={t("audio.rip.useCover")}>
                <img src={c.thumbnailUrl || c.url} alt="" />
              </button>
            ))}
          </div>
        </div>
        <table className="rip-table">
          <thead>
            <tr><th>#</th><th>{t("audio.rip.include")}</th><th>{t("audio.rip.title")}</th>{wide ? <><th>{t("audio.rip.artist")}</th><th>{t("audio.rip.album")}</th></> : null}</tr>
          </thead>
          <tbody>
            {flow.planTracks.map((track) => (
              <tr key={track.number}>
                <td>{two(track.number)}</td>
                <td><input type="checkbox" aria-label={t("audio.rip.includeTrack", { number: track.number })} checked={track.include} onChange={(e) => flow.updatePlanTrack(track.number, { include: e.target.checked })} /></td>
                <td><Input aria-label={t("audio.rip.titleOfTrack", { number: track.number })} value={track.title} onChange={(e) => flow.updatePlanTrack(track.number, { title: e.target.value })} /></td>
                {wide ? (
                  <>
                    <td><Input aria-label={t("audio.rip.artistOfTrack", { number: track.number })} value={track.artist} onChange={(e) => flow.updatePlanTrack(track.number, { artist: e.target.value })} /></td>
                    <td><Input aria-label={t("audio.rip.albumOfTrack", { number: track.number })} value={track.album} onChange={(e) => flow.updatePlanTrack(track.number, { album: e.target.value })} /></td>
                  </>
                ) : null}
              </tr>
            ))}
          </tbody>
        </table>
      </CardPanel>
    </Card>
  );
}

function SimpleOutput({ flow }: { flow: CdRipFlow }) {
  const t = useT();
  const cards = ripFormatCards(audioSimpleFormatCards(t));
  return (
    <Card>
      <CardHeader>
        <CardTitle>{t("audio.rip.whereToSave")}</CardTitle>
        <CardDescription>{t("audio.rip.whereToSaveText")}</CardDescription>
      </CardHeader>
      <CardPanel className="rip-stack">
        <div className="setup-output__folder-row">
          <span className="setup-output__label">{t("audio.rip.saveTo")}</span>
          <button type="button" className="setup-output__folder-button" title={flow.outputRoot || undefined} onClick={flow.pickOutputFolder}>
            <FolderIcon aria-hidden="true" />
            {flow.outputRoot ? <span className="setup-output__folder-path ph-no-capture">{flow.outputRoot}</span> : <span className="text-muted-foreground">{t("audio.rip.pickOutputFolderEllipsis")}</span>}
            <span className="setup-output__change">{t("audio.rip.change")}</span>
          </button>
        </div>
        <div className="rip-cards" role="group" aria-label={t("audio.rip.outputFormat")}>
          {cards.map((card) => {
            const active = isCardActive(card, flow.outputFormats);
            return (
              <button key={card.id} type="button" aria-pressed={active} data-card-id={card.id}
                className={`format-card format-card--compact${active ? " format-card--active" : ""}`} onClick={() => flow.setOutputFormats([...card.formats])}>
                <span className="format-card__text">
                  {card.meta ? <span className="format-card__meta">{card.meta}</span> : null}
                  <strong className="format-card__title">{card.title}</strong>
                  <span className="format-card__subtitle">{card.subtitle}</span>
                </span>
              </button>
            );
          })}
        </div>
      </CardPanel>
    </Card>
  );
}

function ChooseOutput({ flow, mode }: { flow: CdRipFlow; mode: ConvertMode }) {
  const t = useT();
  const [page, setPage] = useState(0);
  const review = flow.outputPreview;
  useEffect(() => setPage(0), [review]);
  const rows = review?.rows ?? [];
  const first = page * 100;
  return (
    <div className="rip-stack">
      <ConflictField value={flow.conflictPolicy} onChange={flow.setConflictPolicy} />
      {review ? (
        <Card className="ph-no-capture">
          <CardHeader>
            <CardTitle>{t("audio.rip.reviewOutputsTitle", { outputs: rows.length.toLocaleString("en-US"), conflicts: review.collisionCount.toLocaleString("en-US") })}</CardTitle>
          </CardHeader>
          <CardPanel>
            <ul className="rip-list">
              {rows.slice(first, first + 100).map((r) => <li key={r.path}>{r.operation}: {r.path}</li>)}
            </ul>
            {rows.length > 100 ? (
              <p className="rip-row">
                {t("audio.rip.showing", { from: first + 1, to: Math.min(rows.length, first + 100), total: rows.length })}
                <Button variant="outline" disabled={page === 0} onClick={() => setPage(page - 1)}>{t("audio.rip.previousOutputs")}</Button>
                <Button variant="outline" disabled={first + 100 >= rows.length} onClick={() => setPage(page + 1)}>{t("audio.rip.nextOutputs")}</Button>
              </p>
            ) : null}
          </CardPanel>
        </Card>
      ) : null}
      {mode === "simple" ? <SimpleOutput flow={flow} /> : (
      <Card>
        <CardHeader>
          <CardTitle>{t("audio.rip.chooseOutput")}</CardTitle>
          <CardDescription>{t("audio.rip.chooseOutputText")}</CardDescription>
        </CardHeader>
        <CardPanel className="rip-stack">
          <OutputOptions outputRoot={flow.outputRoot} setOutputRoot={flow.setOutputRoot} pick={flow.pickOutputFolder} formats={flow.outputFormats}
            toggleFormat={flow.toggleOutputFormat} playlists={flow.playlistFormats} togglePlaylist={flow.togglePlaylistFormat}
            folderTemplate={flow.folderTemplate} setFolderTemplate={flow.setFolderTemplate} fileTemplate={flow.fileTemplate} setFileTemplate={flow.setFileTemplate} />
          <fieldset className="rip-fieldset">
            <legend className="rip-field__label">{t("audio.rip.options")}</legend>
            <CheckboxField variant="inline" name="embed-art" label={t("audio.rip.embedArt")} tooltip={t("audio.rip.help.embedArt")} checked={flow.embedArt} onChange={(e) => flow.setEmbedArt(e.target.checked)} />
            <CheckboxField variant="inline" name="secure-rip" label={t("audio.rip.secureRip")} tooltip={t("audio.rip.help.secureRip")} checked={flow.secureRipMode} onChange={(e) => flow.setSecureRipMode(e.target.checked)} />
          </fieldset>
        </CardPanel>
      </Card>
      )}
    </div>
  );
}

function DvdTitles({ flow }: { flow: CdRipFlow }) {
  const t = useT();
  const time = (s?: number) => {
    if (!s) return "-";
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = Math.floor(s % 60);
    return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`;
  };
  return (
    <Card className="ph-no-capture">
      <CardHeader>
        <CardTitle>{flow.dvdInfo?.label || "DVD"}</CardTitle>
        <CardDescription>{t("audio.rip.dvdTitlesText")}</CardDescription>
      </CardHeader>
      <CardPanel>
        {(flow.dvdInfo?.titles ?? []).map((title) => (
          <label key={title.index} className="rip-radio">
            <input type="checkbox" checked={flow.dvdSelectedTitles.includes(title.index)} onChange={() => flow.toggleDvdTitle(title.index)} />
            {two(title.index)} {title.name}{title.isMainFeature ? ` · ${t("audio.rip.mainFeature")}` : ""} · {time(title.durationSeconds)} · {t("audio.rip.chapters", { count: title.chapterCount ?? 0 })}
          </label>
        ))}
      </CardPanel>
    </Card>
  );
}

function DvdOutput({ flow }: { flow: CdRipFlow }) {
  const t = useT();
  return (
    <Card>
      <CardHeader>
        <CardTitle>{t("audio.rip.outputFolder")}</CardTitle>
        <CardDescription>{t("audio.rip.dvdOutputText")}</CardDescription>
      </CardHeader>
      <CardPanel className="rip-stack">
        <Field label={t("audio.rip.saveTo")}>
          <span className="rip-row">
            <DraftTextInput className="ph-no-capture" value={flow.outputRoot} onCommit={flow.setOutputRoot} tellsFilled aria-label={t("audio.rip.saveTo")} />
            {flow.isDesktopApp ? <Button variant="outline" onClick={flow.pickOutputFolder}>{t("audio.rip.browse")}</Button> : null}
          </span>
        </Field>
        <Field label={t("audio.rip.folderTemplate")}>
          <DraftTextInput value={flow.dvdFolderTemplate} onCommit={flow.setDvdFolderTemplate} aria-label={t("audio.rip.dvdFolderTemplate")} />
          <span className="rip-note">{t("audio.rip.tokens", { tokens: "{discLabel}, {date}" })}</span>
        </Field>
      </CardPanel>
    </Card>
  );
}

function Ripping({ flow }: { flow: CdRipFlow }) {
  const t = useT();
  const [cancelling, setCancelling] = useState(false);
  const cancel = async () => {
    setCancelling(true);
    await flow.cancelRip();
    setCancelling(false);
  };
  const cancelButton = <Button variant="outline" disabled={cancelling} onClick={cancel}>{cancelling ? t("audio.rip.cancelling") : t("audio.rip.cancelRip")}</Button>;
  if (flow.mediaKind === "dvd") {
    const p = flow.dvdProgress;
    const selected = flow.dvdSelectedTitles.length;
    const done = p?.completedTitles ?? 0;
    return (
      <Card>
        <CardHeader>
          <CardTitle>{t("audio.rip.rippingDvd")}</CardTitle>
          <CardDescription>{p?.phase || t("audio.rip.preparing")} · {p?.currentTitleName || flow.dvdInfo?.label || "DVD"}</CardDescription>
        </CardHeader>
        <CardPanel className="rip-stack">
          <p>{t("audio.rip.overall", { done, total: selected })}</p>
          <Progress value={p?.percent ?? (selected ? (done / selected) * 100 : 0)} aria-label={t("audio.rip.overallLabel")} />
          {cancelButton}
        </CardPanel>
      </Card>
    );
  }
  const included = flow.planTracks.filter((track) => track.include);
  const finished = flow.trackResults.length;
  const p = flow.progress;
  const phase = p?.phase;
  const saving = phase === "encoding-track" || phase === "writing-playlists";
  const phaseText = phase === "ripping-track" ? t("audio.rip.phase.ripping") : phase === "encoding-track" ? (p?.encodingFormat ? t("audio.rip.phase.savingFormat", { format: FORMAT_LABELS[p.encodingFormat] ?? p.encodingFormat }) : t("audio.rip.phase.saving"))
    : phase === "writing-playlists" ? t("audio.rip.phase.playlists") : phase === "complete" ? t("audio.rip.done") : t("audio.rip.preparing");
  const current = included.find((track) => track.number === p?.currentTrack);
  const readPercent = p?.sectorsRead && p?.totalSectors ? Math.round((p.sectorsRead / p.totalSectors) * 100) : 0;
  return (
    <Card className="ph-no-capture">
      <CardHeader>
        <CardTitle>{saving ? t("audio.rip.savingTracks") : t("audio.rip.rippingDisc")}</CardTitle>
        <CardDescription>
          {phaseText} · {t("audio.rip.trackOf", { track: Math.max(1, Math.min(finished + 1, included.length)), total: included.length })}
        </CardDescription>
      </CardHeader>
      <CardPanel className="rip-stack">
        <p>{t("audio.rip.overall", { done: finished, total: included.length })}</p>
        <Progress value={included.length ? (finished / included.length) * 100 : 0} aria-label={t("audio.rip.overallLabel")} />
        {current ? <p>{two(current.number)} · {current.title} · {readPercent}%</p> : null}
        <ul className="rip-list">
          {included.map((track) => {
            const r = flow.trackResults.find((x) => x.number === track.number);
            const state = r ? (r.status === "completed" ? t("audio.rip.done") : r.detail || t("audio.rip.failed")) : track.number === p?.currentTrack ? t(saving ? "audio.rip.savingNow" : "audio.rip.rippingNow") : t("audio.rip.pending");
            return <li key={track.number}>{two(track.number)} {track.title} · {state}</li>;
          })}
        </ul>
        {cancelButton}
      </CardPanel>
    </Card>
  );
}

function Results({ flow }: { flow: CdRipFlow }) {
  const t = useT();
  const [details, setDetails] = useState(false);
  const dvd = flow.mediaKind === "dvd";
  const r = flow.runResult, d = flow.dvdRunResult;
  const failed = dvd ? d?.failedCount ?? 0 : r?.failedTrackCount ?? 0;
  const folder = dvd ? d?.outputFolder : r?.albumFolder;
  const parts: string[] = [];
  if (dvd) {
    parts.push(t("audio.rip.titlesRipped", countOf(d?.completedCount ?? 0)));
    if (failed) parts.push(t("audio.rip.nFailed", countOf(failed)));
  } else {
    if (r?.completedTrackCount) parts.push(t("audio.rip.nRipped", countOf(r.completedTrackCount)));
    if (failed) parts.push(t("audio.rip.nFailed", countOf(failed)));
    if (r?.skippedTrackCount) parts.push(t("audio.rip.nSkipped", countOf(r.skippedTrackCount)));
  }
  return (
    <Card className="ph-no-capture">
      <CardHeader>
        <CardTitle role="heading" aria-level={2}>{resultTitle(failed, flow.runtimeError)}</CardTitle>
        <CardDescription>{parts.join(" · ")}</CardDescription>
      </CardHeader>
      <CardPanel className="rip-stack">
        {folder ? <p>{t("audio.rip.savedTo")} <span className="rip-path">{folder}</span></p> : null}
        <span className="rip-row">
          <Button onClick={flow.openAlbumFolder}>{t("audio.rip.openFolder")}</Button>
          <Button variant="outline" onClick={flow.restart}>{t("audio.rip.ripAnother")}</Button>
          {!dvd ? <Button variant="outline" onClick={() => setDetails(!details)}>{details ? t("common.hideDetails") : failed ? t("audio.rip.viewFailed", { failed }) : t("common.showDetails")}</Button> : null}
        </span>
        {dvd && d ? (
          <ul className="rip-list">
            {d.titles.map((title) => <li key={title.titleIndex}>{two(title.titleIndex)} {title.outputFile ? fileName(title.outputFile) : title.titleName} {title.status === "completed" ? "✓" : "✗"}</li>)}
          </ul>
        ) : null}
        {!dvd && details ? (
          <section aria-label={t("audio.rip.details")} className="rip-stack">
            <h3>{t("audio.rip.details")}</h3>
            {flow.runtimeError ? <p>{flow.runtimeError}</p> : null}
            {!r ? <p>{t("audio.rip.noResults")}</p> : (
              <>
                {r.playlists.length ? <p>{t("audio.rip.playlistsLine")} {r.playlists.map((p) => `${p.path} (${p.format})`).join(", ")}</p> : null}
                <ul className="rip-list">
                  {r.tracks.map((track) => (
                    <li key={track.number}>
                      {two(track.number)} {track.outputs.length ? track.outputs.map((o) => fileName(o.outputFile)).join(", ") : track.detail || "-"} {track.status === "completed" ? "✓" : "✗"}
                    </li>
                  ))}
                </ul>
              </>
            )}
          </section>
        ) : null}
      </CardPanel>
    </Card>
  );
}

export function ripWizardNav(t: Translator, flow: CdRipFlow, mode: ConvertMode): { back?: WizardNavBack; next?: WizardNavNext; hint?: string | null; middle?: ReactNode } {
  const included = flow.planTracks.filter((track) => track.include).length;
  const drive = flow.drives.find((d) => d.id === flow.selectedDriveId);
  switch (flow.step) {
    case "select-drive":
      return {
        hint: flow.drives.length === 0 ? t(flow.isLoading ? "audio.rip.hint.lookingForDrives" : "audio.rip.hint.noDrive")
          : mode === "simple" ? (drive?.mediaPresent ? null : t("audio.rip.hint.popDisc"))
          : !drive ? t("audio.rip.hint.pickDrive") : !drive.mediaPresent ? t("audio.rip.hint.noDiscIn", { drive: drive.displayName || drive.id }) : null,
        middle: <Button variant="outline" disabled={flow.isLoading} onClick={flow.refreshDrives}>{t("audio.rip.rescan")}</Button>,
        next: { label: t("audio.rip.readDisc"), onClick: () => void flow.readDisc(), disabled: !drive?.mediaPresent || flow.isLoading, busy: flow.isLoading && !!drive, busyLabel: t("audio.rip.reading") },
      };
    case "reading-disc":
      return { back: { onClick: () => flow.setStep("select-drive"), disabled: flow.isLoading }, next: { label: t("audio.rip.continue"), onClick: () => undefined, disabled: true, busy: true, busyLabel: t("audio.rip.reading") } };
    case "identify":
      return {
        hint: !flow.toc ? t("audio.rip.hint.waitForDisc") : mode === "advanced" && flow.matches.length === 0 ? t("audio.rip.hint.noMatches") : null,
        back: { onClick: () => flow.setStep("select-drive") },
        next: {
          label: t(mode === "simple" ? "audio.rip.looksGood" : "audio.rip.reviewMetadata"),
          onClick: () => flow.setStep("review-metadata"),
          disabled: !flow.toc || flow.planTracks.length === 0 || (mode === "advanced" && flow.matches.length === 0),
        },
      };
    case "review-metadata":
      return {
        hint: included === 0 ? t("audio.rip.hint.includeTrack") : null,
        back: { onClick: () => flow.setStep("identify") },
        next: { label: t("audio.rip.chooseWhereToSave"), onClick: () => flow.setStep("choose-output"), disabled: included === 0 },
      };
    case "choose-output":
      return {
        hint: included === 0 ? t("audio.rip.hint.includeTrack") : !flow.outputRoot.trim() ? t("audio.rip.hint.chooseFolder") : flow.outputFormats.length === 0 ? t("audio.rip.hint.chooseFormat") : null,
        back: { onClick: () => flow.setStep("review-metadata") },
        next: {
          label: t(flow.outputPreview ? "audio.rip.saveTracks" : "audio.rip.reviewOutputsFor", countOf(included)),
          onClick: flow.startRip,
          disabled: included === 0 || flow.outputFormats.length === 0 || !flow.outputRoot.trim() || flow.isOutputPreparing,
          busy: flow.isOutputPreparing,
          busyLabel: t("audio.rip.preparingReview"),
        },
      };
    case "select-dvd-titles":
      return {
        hint: flow.dvdSelectedTitles.length === 0 ? t("audio.rip.hint.selectTitle") : null,
        back: { onClick: () => flow.setStep("select-drive") },
        next: { label: t("audio.rip.continue"), onClick: () => flow.setStep("choose-dvd-output"), disabled: flow.dvdSelectedTitles.length === 0 },
      };
    case "choose-dvd-output":
      return {
        hint: !flow.outputRoot.trim() ? t("audio.rip.hint.chooseFolder") : null,
        back: { onClick: () => flow.setStep("select-dvd-titles") },
        next: { label: t("audio.rip.startRip"), onClick: flow.startRip, disabled: !flow.outputRoot.trim() },
      };
    default:
      return {};
  }
}

function StepView({ flow, mode }: { flow: CdRipFlow; mode: ConvertMode }) {
  switch (flow.step) {
    case "select-drive": return <SelectDrive flow={flow} mode={mode} />;
    case "reading-disc":
    case "identify": return <Identify flow={flow} mode={mode} />;
    case "review-metadata": return <ReviewTracks flow={flow} mode={mode} />;
    case "choose-output": return <ChooseOutput flow={flow} mode={mode} />;
    case "select-dvd-titles": return <DvdTitles flow={flow} />;
    case "choose-dvd-output": return <DvdOutput flow={flow} />;
    case "ripping": return <Ripping flow={flow} />;
    default: return <Results flow={flow} />;
  }
}

// --- Auto-rip -------------------------------------------------------------------------------------

function elapsed(ms: number): string {
  const s = Math.floor(ms / 1000);
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m ${two(s % 60)}s`;
}

function AutoRipDriveCard({ drive, flow }: { drive: BatchRipDrive; flow: BatchRipFlow }) {
  const t = useT();
  const [page, setPage] = useState(0);
  const active = ACTIVE_STATUSES.has(drive.status);
  const results = drive.dataCopyResults ?? [];
  const folder = drive.albumFolder || drive.lastResult?.albumFolder;
  const collisions = drive.dataCopyCollisionCount ?? results.filter((r) => r.collision).length;
  return (
    <Card className="ph-no-capture" aria-label={drive.drive.displayName || drive.driveId}>
      <CardHeader>
        <CardTitle>{drive.drive.displayName || drive.driveId}</CardTitle>
        <CardDescription>{drive.driveId}</CardDescription>
        <Badge className="w-fit" variant={drive.status === "error" ? "error" : drive.status === "unsupported" ? "warning" : active ? "info" : "outline"}>
          {AUTO_RIP_STATUS_KEYS[drive.status] ? t(AUTO_RIP_STATUS_KEYS[drive.status]) : drive.status}
        </Badge>
      </CardHeader>
      <CardPanel className="rip-stack">
        {drive.mediaType ? (
          <p>{DISC_MEDIA_KEYS[drive.mediaType] ? t(DISC_MEDIA_KEYS[drive.mediaType]) : drive.mediaType}{drive.currentLabel ? ` · ${drive.currentLabel}` : ""}{drive.elapsedMs !== undefined ? ` · ${elapsed(drive.elapsedMs)}` : ""}</p>
        ) : null}
        {drive.progress && drive.progress.total > 0 ? (
          <>
            <p>{drive.progress.phase || t("common.working")} {drive.progress.completed} / {drive.progress.total}</p>
            <Progress value={Math.min(100, Math.round((drive.progress.completed / drive.progress.total) * 100))} aria-label={t("audio.rip.driveProgress")} />
          </>
        ) : null}
        {drive.error ? (
          <Alert variant="error">
            <AlertTitle>{t("audio.rip.driveError")}</AlertTitle>
            <AlertDescription>{drive.error}{flow.running ? ` ${t("audio.rip.acknowledgeToRetry")}` : ""}</AlertDescription>
          </Alert>
        ) : null}
        {results.length > 0 ? (
          <details>
            <summary>{t("audio.rip.dataOutcomes", { count: results.length, collisions })}</summary>
            <ul className="rip-list">
              {results.slice(page * 100, page * 100 + 100).map((r, i) => (
                <li key={i}>{r.status}{r.operation ? ` (${r.operation})` : ""}: {r.target}{r.error ? `: ${r.error}` : ""}</li>
              ))}
            </ul>
            <span className="rip-row">
              <Button variant="outline" disabled={page === 0} onClick={() => setPage(page - 1)}>{t("audio.rip.previousFiles")}</Button>
              <Button variant="outline" disabled={(page + 1) * 100 >= results.length} onClick={() => setPage(page + 1)}>{t("audio.rip.nextFiles")}</Button>
            </span>
          </details>
        ) : null}
        <span className="rip-row">
          {folder ? <Button variant="outline" onClick={() => void openFolderInNative(folder)}>{t("audio.rip.openFolder")}</Button> : null}
          {drive.status === "unsupported" || drive.status === "error" ? <Button variant="outline" onClick={() => void flow.acknowledgeDrive(drive.driveId, false)}>{t("audio.rip.acknowledge")}</Button> : null}
          <Button variant="outline" disabled={active} onClick={() => void flow.ejectDrive(drive.driveId)}>{t("audio.rip.eject")}</Button>
        </span>
      </CardPanel>
    </Card>
  );
}

function AutoRipPanel({ flow, onSendToMetadataEditor }: { flow: BatchRipFlow; onSendToMetadataEditor?: (files: string[], id: string) => void }) {
  const t = useT();
  const drives = [...flow.drives].sort((a, b) => (a.drive.displayName || a.driveId).localeCompare(b.drive.displayName || b.driveId));
  const queue = flow.unmatchedQueue;
  return (
    <div className="rip-stack">
      <div className="rip-row">
        <Badge variant={flow.running ? "success" : "outline"}>{flow.running ? t("audio.rip.autoRunning") : t("audio.rip.autoIdle")}</Badge>
        <span>{t("audio.rip.upToDrives", { count: flow.concurrency })}</span>
        {flow.running ? (
          <Button variant="outline" disabled={flow.isStopping} onClick={() => void flow.stop()}>{flow.isStopping ? t("audio.rip.stopping") : t("audio.rip.stopAfterCurrent")}</Button>
        ) : (
          <Button disabled={flow.isStarting || flow.outputFormats.length === 0 || !flow.outputRoot.trim()} onClick={() => void flow.start()}>
            {flow.isStarting ? t("audio.rip.starting") : t("audio.rip.startAuto")}
          </Button>
        )}
      </div>
      {flow.runtimeError ? (
        <Alert variant="error"><AlertTitle>{t("audio.rip.autoError")}</AlertTitle><AlertDescription>{flow.runtimeError}</AlertDescription></Alert>
      ) : null}
      {!flow.running ? (
        <Card>
          <CardHeader>
            <CardTitle>{t("audio.rip.batchSettings")}</CardTitle>
            <CardDescription>{t("audio.rip.batchSettingsText")}</CardDescription>
          </CardHeader>
          <CardPanel className="rip-stack">
            <ConflictField value={flow.conflictPolicy} onChange={flow.setConflictPolicy} />
            <OutputOptions outputRoot={flow.outputRoot} setOutputRoot={flow.setOutputRoot} pick={flow.pickOutputFolder} formats={flow.outputFormats}
              toggleFormat={flow.toggleOutputFormat} playlists={flow.playlistFormats} togglePlaylist={flow.togglePlaylistFormat}
              folderTemplate={flow.folderTemplate} setFolderTemplate={flow.setFolderTemplate} fileTemplate={flow.fileTemplate} setFileTemplate={flow.setFileTemplate} />
            <fieldset className="rip-fieldset">
              <legend className="rip-field__label">{t("audio.rip.behavior")}</legend>
              <CheckboxField variant="inline" name="batch-embed" label={t("audio.rip.embedArt")} tooltip={t("audio.rip.help.embedArt")} checked={flow.embedArt} onChange={(e) => flow.setEmbedArt(e.target.checked)} />
              <CheckboxField variant="inline" name="batch-secure" label={t("audio.rip.secureRip")} tooltip={t("audio.rip.help.secureRip")} checked={flow.secureRipMode} onChange={(e) => flow.setSecureRipMode(e.target.checked)} />
              <CheckboxField variant="inline" name="batch-eject" label={t("audio.rip.ejectWhenDone")} tooltip={t("audio.rip.help.autoEject")} checked={flow.autoEject} onChange={(e) => flow.setAutoEject(e.target.checked)} />
              <CheckboxField variant="inline" name="batch-data" label={t("audio.rip.copyDataDiscs")} tooltip={t("audio.rip.help.dataDiscCopy")} checked={flow.dataDiscMode === "copy"} onChange={(e) => flow.setDataDiscMode(e.target.checked ? "copy" : "ignore")} />
              <CheckboxField variant="inline" name="batch-dvd" label={t("audio.rip.ripDvds")} checked={flow.dvdMode === "rip-main"} onChange={(e) => flow.setDvdMode(e.target.checked ? "rip-main" : "ignore")} />
            </fieldset>
          </CardPanel>
        </Card>
      ) : null}
      <section aria-label={t("audio.rip.drives")} className="rip-stack">
        <h2 className="rip-field__label">{t("audio.rip.drives")}</h2>
        {drives.length === 0 ? (
          <p>{flow.running ? t("audio.rip.detectingDrives") : t("audio.rip.noDrivesYet")}</p>
        ) : (
          <>
            <p>{t("audio.rip.drivesConnected", { count: drives.length })}</p>
            {drives.map((d) => <AutoRipDriveCard key={d.driveId} drive={d} flow={flow} />)}
          </>
        )}
      </section>
      {queue.length > 0 ? (
        <section aria-label={t("audio.rip.needsReview")} className="rip-stack ph-no-capture">
          <h2 className="rip-field__label">{t("audio.rip.needsReview")} · {t("audio.rip.albums", { count: queue.length })}</h2>
          {queue.map((u) => (
            <div key={u.id} className="rip-row">
              <span>{u.albumFolder} · {unmatchedReason(u.reason)} · {t("audio.rip.files", { count: u.files.length })}</span>
              <Button variant="outline" onClick={() => void openFolderInNative(u.albumFolder)}>{t("common.open")}</Button>
              {onSendToMetadataEditor ? <Button variant="outline" onClick={() => onSendToMetadataEditor(u.files, u.id)}>{t("audio.rip.openInEditor")}</Button> : null}
              <Button variant="outline" onClick={() => void flow.dismissUnmatched(u.id)}>{t("common.dismiss")}</Button>
            </div>
          ))}
        </section>
      ) : null}
    </div>
  );
}

// --- the page -------------------------------------------------------------------------------------

/** The drive step in simple mode: looks for a disc every few seconds while none is in, and reads it when only one drive holds one. */
export const DRIVE_POLL_MS = 4_000;
function useSimpleDriveWatch(flow: CdRipFlow, active: boolean) {
  const read = useRef(false);
  const waiting = active && !flow.drives.some((d) => d.mediaPresent);
  const latest = useRef(flow);
  latest.current = flow;
  useEffect(() => {
    if (!waiting) return;
    const timer = setInterval(() => {
      if (!latest.current.isLoading) void latest.current.refreshDrives();
    }, DRIVE_POLL_MS);
    return () => clearInterval(timer);
  }, [waiting]);
  // Once per page: a read that fails comes back here and must not start again by itself. A finished
  // rip allows the next disc to be read the same way.
  if (flow.step === "results") read.current = false;
  const only = flow.drives.length === 1 && flow.drives[0].mediaPresent ? flow.drives[0].id : null;
  useEffect(() => {
    if (!active || !only || read.current || latest.current.isLoading) return;
    read.current = true;
    void latest.current.readDisc(only);
  }, [active, only]);
}

export interface RipScreenProps {
  flow: CdRipFlow;
  batchFlow: BatchRipFlow;
  /** Opens ripped files in the tag editor; without it the review queue offers no such button. */
  onSendToMetadataEditor?: (files: string[], id: string) => void;
}

export function RipScreen({ flow, batchFlow, onSendToMetadataEditor }: RipScreenProps) {
  const t = useT();
  const [experience, setExperience] = useState<"wizard" | "auto">("wizard");
  const [mode, setMode] = useConvertMode();
  const setup = experience === "wizard" && flow.step !== "ripping" && flow.step !== "results";
  useRegisterConvertModeSidebarSlot(setup, mode, setMode);
  const detected = useRef(false);
  useEffect(() => {
    if (experience === "wizard" && flow.step === "select-drive" && !detected.current) {
      detected.current = true;
      void flow.refreshDrives();
    }
  }, [experience, flow.step, flow]);
  useSimpleDriveWatch(flow, experience === "wizard" && mode === "simple" && flow.step === "select-drive");
  const error = experience === "wizard" ? flow.runtimeError : batchFlow.runtimeError;
  const nav = ripWizardNav(t, flow, mode);
  return (
    <div className="rip-page rip-stack">
      <h1 className="sr-only">{t("nav.ripCd")}</h1>
      <div role="radiogroup" aria-label={t("audio.rip.experience")} className="rip-row">
        <Button variant={experience === "wizard" ? "default" : "outline"} aria-pressed={experience === "wizard"} onClick={() => setExperience("wizard")}>{t("audio.rip.wizard")}</Button>
        <Button variant={experience === "auto" ? "default" : "outline"} aria-pressed={experience === "auto"} title={t("audio.rip.autoTitle")} onClick={() => setExperience("auto")}>{t("audio.rip.auto")}</Button>
      </div>
      {error && !(experience === "wizard" && flow.step === "results") ? (
        <Alert variant="error"><AlertTitle>{t("audio.rip.error")}</AlertTitle><AlertDescription>{error}</AlertDescription></Alert>
      ) : null}
      {experience === "wizard" ? (
        <>
          {flow.step === "results" && flow.runtimeError ? (
            <Alert variant="error"><AlertTitle>{t("audio.rip.error")}</AlertTitle><AlertDescription>{flow.runtimeError}</AlertDescription></Alert>
          ) : null}
          {setup ? (
            <PresetControls operation="audio.rip" settings={flow.presetSettings} onApply={flow.applyPreset} disabled={flow.isOutputPreparing || flow.isLoading} />
          ) : null}
          <StepView flow={flow} mode={mode} />
          <WizardNavBar back={nav.back} next={nav.next} hint={nav.hint} middleSlot={nav.middle} />
        </>
      ) : (
        <AutoRipPanel flow={batchFlow} onSendToMetadataEditor={onSendToMetadataEditor} />
      )}
    </div>
  );
}
