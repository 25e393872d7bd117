// The "Background tools" card of the audio settings: which tools the audio engine finds, with help and
// install actions for each, and the installed MIDI soundfonts.
import { AlertTriangleIcon, CheckCircle2Icon, CircleDashedIcon, RefreshCwIcon } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { Alert, AlertDescription } from "../../../kit/alert";
import { Button } from "../../../kit/button";
import { Spinner } from "../../../kit/controls";
import { PathLink, SettingsSectionCard } from "../../../kit/page-components";
import { DESKTOP_ONLY_MESSAGE, toUserErrorMessage } from "../../../services/errors";
import { useT } from "../../../services/i18n-provider";
import { openExternalUrl } from "../../../services/native";
import { useAudioEngine } from "../engine";
import { canAutoInstallFluidsynth, readPreflightReport, toolInstallHelp, type PreflightReport, type ToolBinary, type ToolHelp } from "./tool-help";

type ReportState = { status: "idle" | "loading" | "ready" | "error"; data: PreflightReport | null; error: string | null };
type InstallState = { status: "installing" | "success" | "error"; message: string };
type SoundfontSummary = { count: number; dir: string };

const listLength = (v: unknown) => (Array.isArray(v) ? v.length : 0);

function ToolMark({ tool }: { tool: { present: boolean; required: boolean; error?: string } }) {
  const t = useT();
  if (tool.present && !tool.error) return <CheckCircle2Icon className="audio-tool__mark audio-tool__mark--ok" aria-label={t("audio.tools.found")} />;
  if (tool.required) return <AlertTriangleIcon className="audio-tool__mark audio-tool__mark--missing" aria-label={t("audio.tools.requiredMissing")} />;
  return <CircleDashedIcon className="audio-tool__mark audio-tool__mark--optional" aria-label={t("audio.tools.optionalMissing")} />;
}

function InstallLine({ state }: { state: InstallState | undefined }) {
  if (!state) return null;
  if (state.status === "error") {
    return (
      <Alert variant="error" role="alert" className="audio-tool__message">
        <AlertDescription>{state.message}</AlertDescription>
      </Alert>
    );
  }
  return (
    <p role="status" className="audio-tool__message text-sm text-muted-foreground">
      {state.message}
    </p>
  );
}

function HelpLines({ help }: { help: ToolHelp }) {
  return (
    <>
      <p className="text-sm">{help.expected}</p>
      {help.note ? <p className="text-xs text-muted-foreground">{help.note}</p> : null}
    </>
  );
}

export function BackgroundToolsCard() {
  const t = useT();
  const { client, isDesktop } = useAudioEngine();
  const [report, setReport] = useState<ReportState>({ status: "idle", data: null, error: null });
  const [installs, setInstalls] = useState<Record<string, InstallState>>({});
  const [soundfonts, setSoundfonts] = useState<SoundfontSummary | null>(null);
  const setInstall = (tool: string, state: InstallState) => setInstalls((m) => ({ ...m, [tool]: state }));

  const runPreflight = useCallback(async () => {
    if (!client) {
      setReport({ status: "error", data: null, error: DESKTOP_ONLY_MESSAGE });
      return;
    }
    setReport((r) => ({ ...r, status: "loading", error: null }));
    try {
      const answer: unknown = await client.preflight({ includeOptional: true });
      setReport({ status: "ready", data: readPreflightReport(answer), error: null });
    } catch (error) {
      setReport({ status: "error", data: null, error: toUserErrorMessage(error, "audio-settings-preflight") });
    }
  }, [client]);

  const refreshSoundfonts = useCallback(async () => {
    if (!client) return;
    try {
      const answer = await client.listSoundfonts({});
      setSoundfonts({ count: listLength(answer?.bundled) + listLength(answer?.user), dir: typeof answer?.userSoundfontsDir === "string" ? answer.userSoundfontsDir : "" });
    } catch {
      setSoundfonts(null);
    }
  }, [client]);

  useEffect(() => {
    if (!isDesktop || !client) return;
    void runPreflight();
    void refreshSoundfonts();
  }, [isDesktop, client, runPreflight, refreshSoundfonts]);

  const installFromDownloads = async (tool: string) => {
    if (!client) {
      setInstall(tool, { status: "error", message: DESKTOP_ONLY_MESSAGE });
      return;
    }
    setInstall(tool, { status: "installing", message: t("audio.tools.checkingDownloads") });
    try {
      const answer = await client.installToolFromDownloads({ tool });
      if (answer?.preflight) setReport({ status: "ready", data: readPreflightReport(answer.preflight), error: null });
      if (tool === "soundfont") void refreshSoundfonts();
      setInstall(tool, { status: "success", message: typeof answer?.message === "string" ? answer.message : t("audio.tools.installed") });
    } catch (error) {
      setInstall(tool, { status: "error", message: toUserErrorMessage(error, "audio-settings-install-tool") });
    }
  };

  const download = async (tool: "soundfont" | "fluidsynth") => {
    if (!client) {
      setInstall(tool, { status: "error", message: DESKTOP_ONLY_MESSAGE });
      return;
    }
    const soundfont = tool === "soundfont";
    setInstall(tool, { status: "installing", message: t(soundfont ? "audio.tools.downloadingSoundfont" : "audio.tools.downloadingFluidsynth") });
    try {
      const answer = await (soundfont ? client.downloadAndInstallSoundfont({ catalogId: "fluidr3-gm" }) : client.downloadAndInstallFluidsynth({}));
      setInstall(tool, { status: "success", message: typeof answer?.message === "string" ? answer.message : t("audio.tools.installed") });
      if (soundfont) void refreshSoundfonts();
      else void runPreflight();
    } catch (error) {
      setInstall(tool, { status: "error", message: toUserErrorMessage(error, soundfont ? "audio-settings-download-soundfont" : "audio-settings-download-fluidsynth") });
    }
  };

  const openLink = async (tool: string, url: string) => {
    try {
      await openExternalUrl(url);
    } catch (error) {
      setInstall(tool, { status: "error", message: toUserErrorMessage(error, "audio-settings-open-download") });
    }
  };

  const platform = report.data?.platform ?? "";
  const toolCard = (binary: ToolBinary) => {
    const help = toolInstallHelp(binary.name, platform, t);
    const state = installs[binary.name] ?? (help ? installs[help.installTool] : undefined);
    const busy = state?.status === "installing";
    return (
      <li key={binary.name} className="audio-tool" data-tool={binary.name}>
        <div className="audio-tool__head">
          <ToolMark tool={binary} />
          <span className="font-medium">
            {binary.name}
            {binary.required ? "" : ` (${t("common.optional")})`}
          </span>
        </div>
        {binary.present ? (
          <div className="audio-tool__found text-sm">
            {binary.path ? <PathLink path={binary.path} /> : null}
            {binary.version ? <p className="text-xs text-muted-foreground">{binary.version}</p> : null}
            {binary.error ? <p className="text-xs text-destructive">{t("audio.tools.issue", { error: binary.error })}</p> : null}
          </div>
        ) : (
          <p className="text-sm text-muted-foreground">{t("audio.tools.notFound")}</p>
        )}
        {help ? (
          <div className="audio-tool__help">
            <HelpLines help={help} />
            <div className="flex flex-wrap gap-2">
              {binary.name === "fluidsynth" && canAutoInstallFluidsynth(platform) ? (
                <Button size="sm" disabled={busy} onClick={() => void download("fluidsynth")}>
                  {t("audio.tools.installFluidsynth")}
                </Button>
              ) : null}
              {help.links.map((link) => (
                <Button key={link.url} size="sm" variant="outline" disabled={busy} onClick={() => void openLink(binary.name, link.url)}>
                  {link.label}
                </Button>
              ))}
              <Button size="sm" variant="outline" disabled={busy} onClick={() => void installFromDownloads(help.installTool)}>
                {t("audio.tools.installFromDownloads")}
              </Button>
            </div>
            <InstallLine state={state} />
          </div>
        ) : null}
      </li>
    );
  };

  const soundfontHelp = toolInstallHelp("soundfont", platform, t)!;
  const soundfontBusy = installs.soundfont?.status === "installing";
  let body;
  if (!isDesktop) body = <p className="text-sm text-muted-foreground">{t("audio.tools.desktopOnly")}</p>;
  else if (report.status === "error")
    body = (
      <Alert variant="error" role="alert">
        <AlertDescription>{report.error}</AlertDescription>
      </Alert>
    );
  else if (report.status !== "ready" || !report.data)
    body = (
      <p role="status" className="flex items-center gap-2 text-sm text-muted-foreground">
        <Spinner /> {t("audio.tools.checking")}
      </p>
    );
  else
    body = (
      <div className="flex flex-col gap-3">
        <p className="text-sm text-muted-foreground">
          {t("audio.tools.runningOn", { platform: report.data.platform, arch: report.data.arch })}
        </p>
        <ul className="audio-tools">
          {/* The soundfont has a card of its own below, from the soundfont list. */}
          {report.data.binaries.filter((b) => b.name !== "soundfont").map(toolCard)}
          <li className="audio-tool" data-tool="soundfont">
            <div className="audio-tool__head">
              <ToolMark tool={{ present: (soundfonts?.count ?? 0) > 0, required: false }} />
              <span className="font-medium">{t("audio.tools.soundfont")}</span>
            </div>
            {soundfonts && soundfonts.count > 0 ? (
              <p className="text-sm">
                {t("audio.tools.soundfontsInstalled", { count: soundfonts.count })} {soundfonts.dir ? <PathLink path={soundfonts.dir} kind="folder" /> : null}
              </p>
            ) : (
              <p className="text-sm text-muted-foreground">{t("audio.tools.noSoundfont")}</p>
            )}
            <div className="audio-tool__help">
              <HelpLines help={soundfontHelp} />
              <div className="flex flex-wrap gap-2">
                <Button size="sm" disabled={soundfontBusy} onClick={() => void download("soundfont")}>
                  {t("audio.tools.installSoundfont")}
                </Button>
                <Button size="sm" variant="outline" disabled={soundfontBusy} onClick={() => void installFromDownloads("soundfont")}>
                  {t("audio.tools.importFromDownloads")}
                </Button>
              </div>
              <InstallLine state={installs.soundfont} />
            </div>
          </li>
        </ul>
      </div>
    );

  return (
    <SettingsSectionCard
      title={t("audio.tools.title")}
      description={t("audio.tools.description")}
      headerActions={
        <Button size="sm" variant="outline" disabled={report.status === "loading"} onClick={() => void runPreflight()}>
          <RefreshCwIcon />
          {t("audio.tags.refresh")}
        </Button>
      }
    >
      {body}
    </SettingsSectionCard>
  );
}
