// The Rip CD page: the step-by-step wizard for one disc (drive, identify, tracks, outputs, progress,
// results) and Auto-rip for every drive at once. Offered where the audio engine says it can rip.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Alert, AlertDescription, AlertTitle } from "../../../kit/alert";
import { Badge } from "../../../kit/badge";
import { Button } from "../../../kit/button";
import { Card, CardDescription, CardHeader, CardPanel, CardTitle } from "../../../kit/card";
import { CheckboxField } from "../../../kit/checkbox-field";
import { Input } from "../../../kit/input";
import { Progress } from "../../../kit/progress";
import { openFolderInNative } from "../../../services/native";
import { FolderIcon } from "lucide-react";
import { PresetControls } from "../../../presets/preset-controls";
import { useT } from "../../../services/i18n-provider";
import { WizardNavBar, type WizardNavBack, type WizardNavNext } from "../../../wizard/frame";
import { useConvertMode, useRegisterConvertModeSidebarSlot } from "../../../wizard/mode";
import type { ConvertMode } from "../../../wizard/records";
import { audioSimpleFormatCards } from "../controls/format-table";
import { AUDIO_OUTPUT_FORMATS } from "../../../formats/formats.generated";
import type { BatchRipDrive, BatchRipFlow, CdRipFlow } from "./rip-flow";
import { coverUrlAllowed, isCardActive, plural, PLAYLIST_FORMATS, resultTitle, ripFormatCards, unmatchedReason, type DiscMatch } from "./rip-model";
import "./rip.css";

const FORMAT_LABELS: Record<string, string> = {
  wav: "WAV", flac: "FLAC", aiff: "AIFF", mp3: "MP3", "m4a-aac": "AAC (M4A)", "m4a-alac": "ALAC (M4A)", "ogg-vorbis": "Ogg Vorbis",
  "ogg-opus": "Opus (Ogg)", opus: "Opus", wma: "WMA", ac3: "AC-3", mp2: "MP2",
};
export const RIP_OPTION_HELP = {
  embedArt: "Downloads album cover art and embeds it in each encoded file that supports it (FLAC picture block, ID3 APIC, etc.).",
  secureRipMode: "Uses CD paranoia mode with extra read passes and error correction. Slower, but catches scratches and read errors a fast rip may miss.",
  autoEject: "After a successful run, checks the disc again before opening the tray. If the disc changed or cannot be identified, the tray stays closed.",
  dataDiscCopy: "When a data CD is detected (not audio), copies its files into a subfolder under your output root instead of skipping the drive.",
};
const TEMPLATE_TOKENS = "{albumArtist}, {album}, {year}, {genre}, {discNumber}, {trackNumber}, {title}, {artist}";
const ACTIVE_STATUSES = new Set(["detecting", "identifying", "copying-data", "ripping", "finalizing", "ejecting"]);
export const AUTO_RIP_STATUS_LABELS: Record<string, string> = {
  idle: "Waiting for disc", detecting: "Detecting disc", identifying: "Identifying", "copying-data": "Copying files", ripping: "Ripping",
  finalizing: "Finalising", ejecting: "Ejecting", error: "Error", unsupported: "Unsupported disc",
};
export const DISC_MEDIA_LABELS: Record<string, string> = { "cd-audio": "Audio CD", dvd: "DVD", data: "Data disc", empty: "Empty drive", unknown: "Unknown media" };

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
  const choices = [["rename", "Rename the new output"], ["skip", "Skip the new output"], ["overwrite", "Overwrite the existing file"]] as const;
  return (
    <fieldset className="rip-fieldset">
      <legend className="rip-field__label">When an output already exists</legend>
      {choices.map(([id, label]) => (
        <label key={id} className="rip-radio">
          <input type="radio" name="rip-conflict" checked={value === id} onChange={() => onChange(id)} /> {label}
        </label>
      ))}
      <p className="rip-note">
        {value === "overwrite"
          ? "You authorize replacing files at matching output paths. This choice is saved for this workflow. Files that change during the operation are preserved."
          : "The saved choice applies automatically. Auto-rip does not pause for conflicts."}
      </p>
    </fieldset>
  );
}

function OutputOptions(props: {
  outputRoot: string; setOutputRoot: (v: string) => void; pick: () => void; formats: string[]; toggleFormat: (id: string) => void;
  playlists: string[]; togglePlaylist: (id: string) => void; folderTemplate: string; setFolderTemplate: (v: string) => void;
  fileTemplate: string; setFileTemplate: (v: string) => void;
}) {
  return (
    <>
      <Field label="Output folder">
        <span className="rip-row">
          <Input className="ph-no-capture" value={props.outputRoot} onChange={(e) => props.setOutputRoot(e.target.value)} aria-label="Output folder" />
          <Button variant="outline" onClick={props.pick}>Pick output folder</Button>
        </span>
      </Field>
      <fieldset className="rip-fieldset">
        <legend className="rip-field__label">Encode to</legend>
        <div className="rip-grid">
          {AUDIO_OUTPUT_FORMATS.map((f) => (
            <CheckboxField key={f} variant="inline" name={`format-${f}`} label={FORMAT_LABELS[f] ?? f} checked={props.formats.includes(f)} onChange={() => props.toggleFormat(f)} />
          ))}
        </div>
      </fieldset>
      <fieldset className="rip-fieldset">
        <legend className="rip-field__label">Playlist files</legend>
        <div className="rip-grid">
          {PLAYLIST_FORMATS.map((f) => (
            <CheckboxField key={f} variant="inline" name={`playlist-${f}`} label={`.${f}`} checked={props.playlists.includes(f)} onChange={() => props.togglePlaylist(f)} />
          ))}
        </div>
      </fieldset>
      <Field label="Folder template">
        <Input value={props.folderTemplate} onChange={(e) => props.setFolderTemplate(e.target.value)} aria-label="Folder template" />
        <span className="rip-note">Tokens: {TEMPLATE_TOKENS}</span>
      </Field>
      <Field label="File template">
        <Input value={props.fileTemplate} onChange={(e) => props.setFileTemplate(e.target.value)} aria-label="File template" />
        <span className="rip-note">Tokens: {TEMPLATE_TOKENS}. {"{track}"} is an alias for {"{trackNumber}"}.</span>
      </Field>
    </>
  );
}

// --- wizard steps ---------------------------------------------------------------------------------

function SelectDrive({ flow, mode }: { flow: CdRipFlow; mode: ConvertMode }) {
  if (mode === "simple") {
    return (
      <Card>
        <CardHeader>
          <CardTitle>Insert your CD</CardTitle>
          <CardDescription>We'll read the disc and look up the album for you.</CardDescription>
        </CardHeader>
        <CardPanel>
          {flow.drives.length === 0 ? (
            flow.isLoading ? <p>Looking for CD drives…</p> : (
              <div>
                <p><strong>No CD drive found</strong></p>
                <p className="rip-note">Connect an internal or USB optical drive, then rescan.</p>
              </div>
            )
          ) : (
            <fieldset className="rip-fieldset" aria-label="Drives">
              {flow.drives.map((d) => (
                <label key={d.id} className="rip-radio rip-drive">
                  <input type="radio" name="rip-drive" checked={flow.selectedDriveId === d.id} onChange={() => flow.setSelectedDriveId(d.id)} />
                  <span>{d.displayName || d.id}</span>
                  <Badge variant={d.mediaPresent ? "success" : "outline"}>{d.mediaPresent ? "Disc inserted" : "Waiting for a disc…"}</Badge>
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
        <CardTitle>Pick a CD drive</CardTitle>
        <CardDescription>Insert an audio CD then choose the drive to read from.</CardDescription>
      </CardHeader>
      <CardPanel>
        {flow.drives.length === 0 ? (
          <p>{flow.isLoading ? "Scanning for optical drives..." : "No optical drives detected."}</p>
        ) : (
          <fieldset className="rip-fieldset" aria-label="Drives">
            {flow.drives.map((d) => (
              <label key={d.id} className="rip-radio rip-drive">
                <input type="radio" name="rip-drive" checked={flow.selectedDriveId === d.id} onChange={() => flow.setSelectedDriveId(d.id)} />
                <span>{d.displayName || d.id}</span>
                <Badge variant={d.mediaPresent ? "success" : "outline"}>{d.mediaPresent ? "Disc inserted" : "No disc"}</Badge>
              </label>
            ))}
          </fieldset>
        )}
      </CardPanel>
    </Card>
  );
}

const matchLine = (m: DiscMatch, withLabel: boolean) => (
  <span>
    <strong>{m.title || "Untitled"}</strong> · {m.artist || "Unknown artist"}
    {m.year ? ` · ${m.year}` : ""} · {m.source}
    {withLabel && m.label ? ` · ${m.label}` : ""}
  </span>
);

function MatchList({ flow, withLabel }: { flow: CdRipFlow; withLabel: boolean }) {
  return (
    <fieldset className="rip-fieldset" aria-label="Matches">
      {flow.matches.map((m, i) => (
        <label key={i} className="rip-radio">
          <input type="radio" name="rip-match" checked={flow.selectedMatchIndex === i} onChange={() => flow.chooseMatch(i)} />
          {matchLine(m, withLabel)}
        </label>
      ))}
    </fieldset>
  );
}

function SimpleIdentify({ flow, audio }: { flow: CdRipFlow; audio: number }) {
  const [open, setOpen] = useState(false);
  const match = flow.matches[flow.selectedMatchIndex] ?? flow.matches[0];
  return (
    <Card className="ph-no-capture">
      <CardHeader>
        <CardTitle>{match ? match.title || "Untitled album" : "Unknown disc"}</CardTitle>
        <CardDescription>
          {match ? `${match.artist || "Unknown artist"}${match.year ? ` · ${match.year}` : ""} · ${audio} tracks` : "We couldn't find a match. You can save with default names."}
        </CardDescription>
      </CardHeader>
      {flow.matches.length > 1 ? (
        <CardPanel className="rip-stack">
          <Button variant="outline" className="w-fit" aria-expanded={open} onClick={() => setOpen(!open)}>{open ? "Hide alternatives" : "Reselect"}</Button>
          {open ? <MatchList flow={flow} withLabel={false} /> : null}
        </CardPanel>
      ) : null}
    </Card>
  );
}

function Identify({ flow, mode }: { flow: CdRipFlow; mode: ConvertMode }) {
  if (!flow.toc) {
    return (
      <Card>
        <CardHeader>
          <CardTitle>Reading disc…</CardTitle>
          <CardDescription>Pulling table of contents and looking up the album.</CardDescription>
        </CardHeader>
        <CardPanel>{flow.isLoading ? "This usually takes a few seconds." : "No disc loaded."}</CardPanel>
      </Card>
    );
  }
  const audio = flow.toc.tracks.filter((t) => !t.isDataTrack).length;
  const n = flow.matches.length;
  if (mode === "simple") return <SimpleIdentify flow={flow} audio={audio} />;
  return (
    <Card className="ph-no-capture">
      <CardHeader>
        <CardTitle>Identify this disc</CardTitle>
        <CardDescription>
          {n.toLocaleString("en-US")} potential match{n === 1 ? "" : "es"} for {audio}-track disc.
        </CardDescription>
      </CardHeader>
      <CardPanel>
        {n === 0 ? <p>We couldn't find a match. You can save with default names.</p> : null}
        <MatchList flow={flow} withLabel />
      </CardPanel>
    </Card>
  );
}

function ReviewTracks({ flow, mode }: { flow: CdRipFlow; mode: ConvertMode }) {
  const [perTrack, setPerTrack] = useState(false);
  const wide = mode === "advanced" || perTrack;
  const match = flow.matches[flow.selectedMatchIndex];
  const cover = flow.selectedCoverArt;
  const thumbs = (match?.coverArt ?? []).filter((c) => coverUrlAllowed(c.thumbnailUrl || c.url)).slice(0, 6);
  return (
    <Card className="ph-no-capture">
      <CardHeader>
        <CardTitle>Review tracks</CardTitle>
        <CardDescription>{mode === "simple" ? "Untick anything you don't want. Edit names if needed." : "Edit titles, artists and album-level fields before saving."}</CardDescription>
        {mode === "simple" ? (
          <Button variant="outline" className="w-fit" aria-expanded={perTrack} onClick={() => setPerTrack(!perTrack)}>{perTrack ? "Hide per-track" : "Edit per track"}</Button>
        ) : null}
      </CardHeader>
      <CardPanel className="rip-review">
        <div className="rip-cover">
          {cover && coverUrlAllowed(cover.url) ? <img src={cover.thumbnailUrl && coverUrlAllowed(cover.thumbnailUrl) ? cover.thumbnailUrl : cover.url} alt="Chosen cover" /> : <span>No cover art</span>}
          <div className="rip-thumbs">
            {thumbs.map((c) => (
              <button key={c.url} type="button" onClick={() => flow.setSelectedCoverArt(c)} aria-label="Use this cover">
                <img src={c.thumbnailUrl || c.url} alt="" />
              </button>
            ))}
          </div>
        </div>
        <table className="rip-table">
          <thead>
            <tr><th>#</th><th>Include</th><th>Title</th>{wide ? <><th>Artist</th><th>Album</th></> : null}</tr>
          </thead>
          <tbody>
            {flow.planTracks.map((t) => (
              <tr key={t.number}>
                <td>{two(t.number)}</td>
                <td><input type="checkbox" aria-label={`Include track ${t.number}`} checked={t.include} onChange={(e) => flow.updatePlanTrack(t.number, { include: e.target.checked })} /></td>
                <td><Input aria-label={`Title of track ${t.number}`} value={t.title} onChange={(e) => flow.updatePlanTrack(t.number, { title: e.target.value })} /></td>
                {wide ? (
                  <>
                    <td><Input aria-label={`Artist of track ${t.number}`} value={t.artist} onChange={(e) => flow.updatePlanTrack(t.number, { artist: e.target.value })} /></td>
                    <td><Input aria-label={`Album of track ${t.number}`} value={t.album} onChange={(e) => flow.updatePlanTrack(t.number, { album: e.target.value })} /></td>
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
        <CardTitle>Where should we save them?</CardTitle>
        <CardDescription>Pick a folder and output format. We'll do the rest.</CardDescription>
      </CardHeader>
      <CardPanel className="rip-stack">
        <div className="setup-output__folder-row">
          <span className="setup-output__label">Save to</span>
          <button type="button" className="setup-output__folder-button" title={flow.outputRoot || undefined} onClick={flow.pickOutputFolder}>
            <FolderIcon aria-hidden="true" />
            {flow.outputRoot ? <span className="setup-output__folder-path ph-no-capture">{flow.outputRoot}</span> : <span className="text-muted-foreground">Pick output folder…</span>}
            <span className="setup-output__change">Change</span>
          </button>
        </div>
        <div className="rip-cards" role="group" aria-label="Output format">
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
            <CardTitle>Review {rows.length.toLocaleString("en-US")} outputs ({review.collisionCount.toLocaleString("en-US")} conflicts)</CardTitle>
          </CardHeader>
          <CardPanel>
            <ul className="rip-list">
              {rows.slice(first, first + 100).map((r) => <li key={r.path}>{r.operation}: {r.path}</li>)}
            </ul>
            {rows.length > 100 ? (
              <p className="rip-row">
                Showing {first + 1} to {Math.min(rows.length, first + 100)} of {rows.length}
                <Button variant="outline" disabled={page === 0} onClick={() => setPage(page - 1)}>Previous outputs</Button>
                <Button variant="outline" disabled={first + 100 >= rows.length} onClick={() => setPage(page + 1)}>Next outputs</Button>
              </p>
            ) : null}
          </CardPanel>
        </Card>
      ) : null}
      {mode === "simple" ? <SimpleOutput flow={flow} /> : (
      <Card>
        <CardHeader>
          <CardTitle>Choose output</CardTitle>
          <CardDescription>Set output location, formats, and playlist files for these tracks.</CardDescription>
        </CardHeader>
        <CardPanel className="rip-stack">
          <OutputOptions outputRoot={flow.outputRoot} setOutputRoot={flow.setOutputRoot} pick={flow.pickOutputFolder} formats={flow.outputFormats}
            toggleFormat={flow.toggleOutputFormat} playlists={flow.playlistFormats} togglePlaylist={flow.togglePlaylistFormat}
            folderTemplate={flow.folderTemplate} setFolderTemplate={flow.setFolderTemplate} fileTemplate={flow.fileTemplate} setFileTemplate={flow.setFileTemplate} />
          <fieldset className="rip-fieldset">
            <legend className="rip-field__label">Options</legend>
            <CheckboxField variant="inline" name="embed-art" label="Embed cover art into encoded files" tooltip={RIP_OPTION_HELP.embedArt} checked={flow.embedArt} onChange={(e) => flow.setEmbedArt(e.target.checked)} />
            <CheckboxField variant="inline" name="secure-rip" label="Secure rip mode (slower, more error correction)" tooltip={RIP_OPTION_HELP.secureRipMode} checked={flow.secureRipMode} onChange={(e) => flow.setSecureRipMode(e.target.checked)} />
          </fieldset>
        </CardPanel>
      </Card>
      )}
    </div>
  );
}

function DvdTitles({ flow }: { flow: CdRipFlow }) {
  const time = (s?: number) => {
    if (!s) return "-";
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = Math.floor(s % 60);
    return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`;
  };
  return (
    <Card className="ph-no-capture">
      <CardHeader>
        <CardTitle>{flow.dvdInfo?.label || "DVD"}</CardTitle>
        <CardDescription>Choose which DVD titles to rip.</CardDescription>
      </CardHeader>
      <CardPanel>
        {(flow.dvdInfo?.titles ?? []).map((t) => (
          <label key={t.index} className="rip-radio">
            <input type="checkbox" checked={flow.dvdSelectedTitles.includes(t.index)} onChange={() => flow.toggleDvdTitle(t.index)} />
            {two(t.index)} {t.name}{t.isMainFeature ? " · Main feature" : ""} · {time(t.durationSeconds)} · {t.chapterCount ?? 0} ch
          </label>
        ))}
      </CardPanel>
    </Card>
  );
}

function DvdOutput({ flow }: { flow: CdRipFlow }) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>Output folder</CardTitle>
        <CardDescription>Ripped titles are saved as MKV files (video + audio + subtitles).</CardDescription>
      </CardHeader>
      <CardPanel className="rip-stack">
        <Field label="Save to">
          <span className="rip-row">
            <Input className="ph-no-capture" value={flow.outputRoot} onChange={(e) => flow.setOutputRoot(e.target.value)} aria-label="Save to" />
            {flow.isDesktopApp ? <Button variant="outline" onClick={flow.pickOutputFolder}>Browse</Button> : null}
          </span>
        </Field>
        <Field label="Folder template">
          <Input value={flow.dvdFolderTemplate} onChange={(e) => flow.setDvdFolderTemplate(e.target.value)} aria-label="DVD folder template" />
          <span className="rip-note">Tokens: {"{discLabel}"}, {"{date}"}</span>
        </Field>
      </CardPanel>
    </Card>
  );
}

function Ripping({ flow }: { flow: CdRipFlow }) {
  const [cancelling, setCancelling] = useState(false);
  const cancel = async () => {
    setCancelling(true);
    await flow.cancelRip();
    setCancelling(false);
  };
  const cancelButton = <Button variant="outline" disabled={cancelling} onClick={cancel}>{cancelling ? "Cancelling…" : "Cancel rip"}</Button>;
  if (flow.mediaKind === "dvd") {
    const p = flow.dvdProgress;
    const selected = flow.dvdSelectedTitles.length;
    const done = p?.completedTitles ?? 0;
    return (
      <Card>
        <CardHeader>
          <CardTitle>Ripping DVD…</CardTitle>
          <CardDescription>{p?.phase || "Preparing"} · {p?.currentTitleName || flow.dvdInfo?.label || "DVD"}</CardDescription>
        </CardHeader>
        <CardPanel className="rip-stack">
          <p>Overall {done} / {selected}</p>
          <Progress value={p?.percent ?? (selected ? (done / selected) * 100 : 0)} aria-label="Overall" />
          {cancelButton}
        </CardPanel>
      </Card>
    );
  }
  const included = flow.planTracks.filter((t) => t.include);
  const finished = flow.trackResults.length;
  const p = flow.progress;
  const phase = p?.phase;
  const saving = phase === "encoding-track" || phase === "writing-playlists";
  const phaseText = phase === "ripping-track" ? "Ripping" : phase === "encoding-track" ? (p?.encodingFormat ? `Saving ${FORMAT_LABELS[p.encodingFormat] ?? p.encodingFormat}` : "Saving")
    : phase === "writing-playlists" ? "Writing playlists" : phase === "complete" ? "Done" : "Preparing";
  const current = included.find((t) => t.number === p?.currentTrack);
  const readPercent = p?.sectorsRead && p?.totalSectors ? Math.round((p.sectorsRead / p.totalSectors) * 100) : 0;
  return (
    <Card className="ph-no-capture">
      <CardHeader>
        <CardTitle>{saving ? "Saving tracks…" : "Ripping disc…"}</CardTitle>
        <CardDescription>
          {phaseText} · Track {Math.max(1, Math.min(finished + 1, included.length))} of {included.length}. You can start another job; this one stays saved in Jobs.
        </CardDescription>
      </CardHeader>
      <CardPanel className="rip-stack">
        <p>Overall {finished} / {included.length}</p>
        <Progress value={included.length ? (finished / included.length) * 100 : 0} aria-label="Overall" />
        {current ? <p>{two(current.number)} · {current.title} · {readPercent}%</p> : null}
        <ul className="rip-list">
          {included.map((t) => {
            const r = flow.trackResults.find((x) => x.number === t.number);
            const state = r ? (r.status === "completed" ? "Done" : r.detail || "Failed") : t.number === p?.currentTrack ? (saving ? "Saving..." : "Ripping...") : "Pending";
            return <li key={t.number}>{two(t.number)} {t.title} · {state}</li>;
          })}
        </ul>
        {cancelButton}
      </CardPanel>
    </Card>
  );
}

function Results({ flow }: { flow: CdRipFlow }) {
  const [details, setDetails] = useState(false);
  const dvd = flow.mediaKind === "dvd";
  const r = flow.runResult, d = flow.dvdRunResult;
  const failed = dvd ? d?.failedCount ?? 0 : r?.failedTrackCount ?? 0;
  const folder = dvd ? d?.outputFolder : r?.albumFolder;
  const parts: string[] = [];
  if (dvd) {
    parts.push(`${plural(d?.completedCount ?? 0, "title")} ripped`);
    if (failed) parts.push(`${failed.toLocaleString("en-US")} failed`);
  } else {
    if (r?.completedTrackCount) parts.push(`${r.completedTrackCount.toLocaleString("en-US")} ripped`);
    if (failed) parts.push(`${failed.toLocaleString("en-US")} failed`);
    if (r?.skippedTrackCount) parts.push(`${r.skippedTrackCount.toLocaleString("en-US")} skipped`);
  }
  return (
    <Card className="ph-no-capture">
      <CardHeader>
        <CardTitle role="heading" aria-level={2}>{resultTitle(failed, flow.runtimeError)}</CardTitle>
        <CardDescription>{parts.join(" · ")}</CardDescription>
      </CardHeader>
      <CardPanel className="rip-stack">
        {folder ? <p>Saved to <span className="rip-path">{folder}</span></p> : null}
        <span className="rip-row">
          <Button onClick={flow.openAlbumFolder}>Open folder</Button>
          <Button variant="outline" onClick={flow.restart}>Rip another</Button>
          {!dvd ? <Button variant="outline" onClick={() => setDetails(!details)}>{details ? "Hide details" : failed ? `View failed (${failed})` : "Show details"}</Button> : null}
        </span>
        {dvd && d ? (
          <ul className="rip-list">
            {d.titles.map((t) => <li key={t.titleIndex}>{two(t.titleIndex)} {t.outputFile ? fileName(t.outputFile) : t.titleName} {t.status === "completed" ? "✓" : "✗"}</li>)}
          </ul>
        ) : null}
        {!dvd && details ? (
          <section aria-label="Rip details" className="rip-stack">
            <h3>Rip details</h3>
            {flow.runtimeError ? <p>{flow.runtimeError}</p> : null}
            {!r ? <p>No rip results to display.</p> : (
              <>
                {r.playlists.length ? <p>Playlists: {r.playlists.map((p) => `${p.path} (${p.format})`).join(", ")}</p> : null}
                <ul className="rip-list">
                  {r.tracks.map((t) => (
                    <li key={t.number}>
                      {two(t.number)} {t.outputs.length ? t.outputs.map((o) => fileName(o.outputFile)).join(", ") : t.detail || "-"} {t.status === "completed" ? "✓" : "✗"}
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

export function ripWizardNav(flow: CdRipFlow, mode: ConvertMode): { back?: WizardNavBack; next?: WizardNavNext; hint?: string | null; middle?: ReactNode } {
  const included = flow.planTracks.filter((t) => t.include).length;
  const drive = flow.drives.find((d) => d.id === flow.selectedDriveId);
  switch (flow.step) {
    case "select-drive":
      return {
        hint: flow.drives.length === 0 ? (flow.isLoading ? "Looking for disc drives…" : "No disc drive found.")
          : mode === "simple" ? (drive?.mediaPresent ? null : "Pop a disc in and we'll pick it up automatically.")
          : !drive ? "Pick a drive to continue." : !drive.mediaPresent ? `${drive.displayName || drive.id} reports no disc inserted.` : null,
        middle: <Button variant="outline" disabled={flow.isLoading} onClick={flow.refreshDrives}>Rescan</Button>,
        next: { label: "Read disc", onClick: () => void flow.readDisc(), disabled: !drive?.mediaPresent || flow.isLoading, busy: flow.isLoading && !!drive, busyLabel: "Reading…" },
      };
    case "reading-disc":
      return { back: { onClick: () => flow.setStep("select-drive"), disabled: flow.isLoading }, next: { label: "Continue", onClick: () => undefined, disabled: true, busy: true, busyLabel: "Reading…" } };
    case "identify":
      return {
        hint: !flow.toc ? "Wait for the disc to finish reading." : mode === "advanced" && flow.matches.length === 0 ? "No metadata matches yet." : null,
        back: { onClick: () => flow.setStep("select-drive") },
        next: {
          label: mode === "simple" ? "Looks good" : "Review metadata",
          onClick: () => flow.setStep("review-metadata"),
          disabled: !flow.toc || flow.planTracks.length === 0 || (mode === "advanced" && flow.matches.length === 0),
        },
      };
    case "review-metadata":
      return {
        hint: included === 0 ? "Include at least one track to continue." : null,
        back: { onClick: () => flow.setStep("identify") },
        next: { label: "Choose where to save", onClick: () => flow.setStep("choose-output"), disabled: included === 0 },
      };
    case "choose-output":
      return {
        hint: included === 0 ? "Include at least one track to continue." : !flow.outputRoot.trim() ? "Choose a save folder to continue." : flow.outputFormats.length === 0 ? "Choose an output format to continue." : null,
        back: { onClick: () => flow.setStep("review-metadata") },
        next: {
          label: `${flow.outputPreview ? "Save" : "Review outputs for"} ${plural(included, "track")}`,
          onClick: flow.startRip,
          disabled: included === 0 || flow.outputFormats.length === 0 || !flow.outputRoot.trim() || flow.isOutputPreparing,
          busy: flow.isOutputPreparing,
          busyLabel: "Preparing output review…",
        },
      };
    case "select-dvd-titles":
      return {
        hint: flow.dvdSelectedTitles.length === 0 ? "Select at least one title to continue." : null,
        back: { onClick: () => flow.setStep("select-drive") },
        next: { label: "Continue", onClick: () => flow.setStep("choose-dvd-output"), disabled: flow.dvdSelectedTitles.length === 0 },
      };
    case "choose-dvd-output":
      return {
        hint: !flow.outputRoot.trim() ? "Choose a save folder to continue." : null,
        back: { onClick: () => flow.setStep("select-dvd-titles") },
        next: { label: "Start rip", onClick: flow.startRip, disabled: !flow.outputRoot.trim() },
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
          {AUTO_RIP_STATUS_LABELS[drive.status] ?? drive.status}
        </Badge>
      </CardHeader>
      <CardPanel className="rip-stack">
        {drive.mediaType ? (
          <p>{DISC_MEDIA_LABELS[drive.mediaType] ?? drive.mediaType}{drive.currentLabel ? ` · ${drive.currentLabel}` : ""}{drive.elapsedMs !== undefined ? ` · ${elapsed(drive.elapsedMs)}` : ""}</p>
        ) : null}
        {drive.progress && drive.progress.total > 0 ? (
          <>
            <p>{drive.progress.phase || "Working"} {drive.progress.completed} / {drive.progress.total}</p>
            <Progress value={Math.min(100, Math.round((drive.progress.completed / drive.progress.total) * 100))} aria-label="Drive progress" />
          </>
        ) : null}
        {drive.error ? (
          <Alert variant="error">
            <AlertTitle>Drive error</AlertTitle>
            <AlertDescription>{drive.error}{flow.running ? " Acknowledge to retry the whole disc using your Auto-rip settings." : ""}</AlertDescription>
          </Alert>
        ) : null}
        {results.length > 0 ? (
          <details>
            <summary>{results.length} data-disc file outcomes ({collisions} collisions)</summary>
            <ul className="rip-list">
              {results.slice(page * 100, page * 100 + 100).map((r, i) => (
                <li key={i}>{r.status}{r.operation ? ` (${r.operation})` : ""}: {r.target}{r.error ? `: ${r.error}` : ""}</li>
              ))}
            </ul>
            <span className="rip-row">
              <Button variant="outline" disabled={page === 0} onClick={() => setPage(page - 1)}>Previous files</Button>
              <Button variant="outline" disabled={(page + 1) * 100 >= results.length} onClick={() => setPage(page + 1)}>Next files</Button>
            </span>
          </details>
        ) : null}
        <span className="rip-row">
          {folder ? <Button variant="outline" onClick={() => void openFolderInNative(folder)}>Open folder</Button> : null}
          {drive.status === "unsupported" || drive.status === "error" ? <Button variant="outline" onClick={() => void flow.acknowledgeDrive(drive.driveId, false)}>Acknowledge</Button> : null}
          <Button variant="outline" disabled={active} onClick={() => void flow.ejectDrive(drive.driveId)}>Eject</Button>
        </span>
      </CardPanel>
    </Card>
  );
}

function AutoRipPanel({ flow, onSendToMetadataEditor }: { flow: BatchRipFlow; onSendToMetadataEditor?: (files: string[], id: string) => void }) {
  const drives = [...flow.drives].sort((a, b) => (a.drive.displayName || a.driveId).localeCompare(b.drive.displayName || b.driveId));
  const queue = flow.unmatchedQueue;
  return (
    <div className="rip-stack">
      <div className="rip-row">
        <Badge variant={flow.running ? "success" : "outline"}>{flow.running ? "Auto-rip running" : "Auto-rip idle"}</Badge>
        <span>Up to {flow.concurrency} drive{flow.concurrency === 1 ? "" : "s"} at once</span>
        {flow.running ? (
          <Button variant="outline" disabled={flow.isStopping} onClick={() => void flow.stop()}>{flow.isStopping ? "Stopping…" : "Stop after current"}</Button>
        ) : (
          <Button disabled={flow.isStarting || flow.outputFormats.length === 0 || !flow.outputRoot.trim()} onClick={() => void flow.start()}>
            {flow.isStarting ? "Starting…" : "Start auto-rip"}
          </Button>
        )}
      </div>
      {flow.runtimeError ? (
        <Alert variant="error"><AlertTitle>Auto-rip error</AlertTitle><AlertDescription>{flow.runtimeError}</AlertDescription></Alert>
      ) : null}
      {!flow.running ? (
        <Card>
          <CardHeader>
            <CardTitle>Batch settings</CardTitle>
            <CardDescription>Insert a disc in any drive and we'll identify, rip, and eject automatically. Mix audio CDs and data discs across as many drives as you have.</CardDescription>
          </CardHeader>
          <CardPanel className="rip-stack">
            <ConflictField value={flow.conflictPolicy} onChange={flow.setConflictPolicy} />
            <OutputOptions outputRoot={flow.outputRoot} setOutputRoot={flow.setOutputRoot} pick={flow.pickOutputFolder} formats={flow.outputFormats}
              toggleFormat={flow.toggleOutputFormat} playlists={flow.playlistFormats} togglePlaylist={flow.togglePlaylistFormat}
              folderTemplate={flow.folderTemplate} setFolderTemplate={flow.setFolderTemplate} fileTemplate={flow.fileTemplate} setFileTemplate={flow.setFileTemplate} />
            <fieldset className="rip-fieldset">
              <legend className="rip-field__label">Behavior</legend>
              <CheckboxField variant="inline" name="batch-embed" label="Embed cover art into encoded files" tooltip={RIP_OPTION_HELP.embedArt} checked={flow.embedArt} onChange={(e) => flow.setEmbedArt(e.target.checked)} />
              <CheckboxField variant="inline" name="batch-secure" label="Secure rip mode (slower, more error correction)" tooltip={RIP_OPTION_HELP.secureRipMode} checked={flow.secureRipMode} onChange={(e) => flow.setSecureRipMode(e.target.checked)} />
              <CheckboxField variant="inline" name="batch-eject" label="Eject disc when finished" tooltip={RIP_OPTION_HELP.autoEject} checked={flow.autoEject} onChange={(e) => flow.setAutoEject(e.target.checked)} />
              <CheckboxField variant="inline" name="batch-data" label="Copy data discs to a folder under the output root" tooltip={RIP_OPTION_HELP.dataDiscCopy} checked={flow.dataDiscMode === "copy"} onChange={(e) => flow.setDataDiscMode(e.target.checked ? "copy" : "ignore")} />
              <CheckboxField variant="inline" name="batch-dvd" label="Rip DVD-Video discs (main feature → MKV)" checked={flow.dvdMode === "rip-main"} onChange={(e) => flow.setDvdMode(e.target.checked ? "rip-main" : "ignore")} />
            </fieldset>
          </CardPanel>
        </Card>
      ) : null}
      <section aria-label="Drives" className="rip-stack">
        <h2 className="rip-field__label">Drives</h2>
        {drives.length === 0 ? (
          <p>{flow.running ? "Detecting drives…" : "No drives detected yet - start auto-rip to begin."}</p>
        ) : (
          <>
            <p>{drives.length} drive{drives.length === 1 ? "" : "s"} connected</p>
            {drives.map((d) => <AutoRipDriveCard key={d.driveId} drive={d} flow={flow} />)}
          </>
        )}
      </section>
      {queue.length > 0 ? (
        <section aria-label="Needs metadata review" className="rip-stack ph-no-capture">
          <h2 className="rip-field__label">Needs metadata review · {queue.length} album{queue.length === 1 ? "" : "s"}</h2>
          {queue.map((u) => (
            <div key={u.id} className="rip-row">
              <span>{u.albumFolder} · {unmatchedReason(u.reason)} · {u.files.length} file{u.files.length === 1 ? "" : "s"}</span>
              <Button variant="outline" onClick={() => void openFolderInNative(u.albumFolder)}>Open</Button>
              {onSendToMetadataEditor ? <Button variant="outline" onClick={() => onSendToMetadataEditor(u.files, u.id)}>Open in Metadata Editor</Button> : null}
              <Button variant="outline" onClick={() => void flow.dismissUnmatched(u.id)}>Dismiss</Button>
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
  const nav = ripWizardNav(flow, mode);
  return (
    <div className="rip-page rip-stack">
      <h1 className="sr-only">Rip CD</h1>
      <div role="radiogroup" aria-label="Rip experience" className="rip-row">
        <Button variant={experience === "wizard" ? "default" : "outline"} aria-pressed={experience === "wizard"} onClick={() => setExperience("wizard")}>Wizard</Button>
        <Button variant={experience === "auto" ? "default" : "outline"} aria-pressed={experience === "auto"} title="Rip several discs unattended across every drive" onClick={() => setExperience("auto")}>Auto-rip</Button>
      </div>
      {error && !(experience === "wizard" && flow.step === "results") ? (
        <Alert variant="error"><AlertTitle>Rip error</AlertTitle><AlertDescription>{error}</AlertDescription></Alert>
      ) : null}
      {experience === "wizard" ? (
        <>
          {flow.step === "results" && flow.runtimeError ? (
            <Alert variant="error"><AlertTitle>Rip error</AlertTitle><AlertDescription>{flow.runtimeError}</AlertDescription></Alert>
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
