// The "Background tools" card of the audio settings: which tools the audio engine finds, with help and
// install actions for each, and the installed MIDI soundfonts.
import { AlertTriangleIcon, CheckCircle2Icon, CircleDashedIcon, RefreshCwIcon } from "lucide-react";
import { Alert, AlertDescription } from "../../../kit/alert";
import { Button } from "../../../kit/button";
import { Spinner } from "../../../kit/controls";
import { PathLink, SettingsSectionCard } from "../../../kit/page-components";
import { useT } from "../../../services/i18n-provider";
import { canAutoInstallFluidsynth, toolInstallHelp, type ToolBinary, type ToolHelp } from "./tool-help";
import { useBackgroundTools, type BackgroundTools, type InstallState } from "./use-background-tools";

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

/** One tool the engine looked for: where it was found, or how to get it. */
function ToolItem({ binary, platform, tools }: { binary: ToolBinary; platform: string; tools: BackgroundTools }) {
  const t = useT();
  const { installs, download, openLink, installFromDownloads } = tools;
  const help = toolInstallHelp(binary.name, platform, t);
  const state = installs[binary.name] ?? (help ? installs[help.installTool] : undefined);
  const busy = state?.status === "installing";
  return (
    <li className="audio-tool" data-tool={binary.name}>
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
}

/** The soundfont, from the soundfont list rather than the tool report. */
function SoundfontItem({ platform, tools }: { platform: string; tools: BackgroundTools }) {
  const t = useT();
  const { soundfonts, installs, download, installFromDownloads } = tools;
  const soundfontHelp = toolInstallHelp("soundfont", platform, t)!;
  const soundfontBusy = installs.soundfont?.status === "installing";
  return (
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
  );
}

function ToolsBody({ tools }: { tools: BackgroundTools }) {
  const t = useT();
  const { isDesktop, report } = tools;
  if (!isDesktop) return <p className="text-sm text-muted-foreground">{t("audio.tools.desktopOnly")}</p>;
  if (report.status === "error")
    return (
      <Alert variant="error" role="alert">
        <AlertDescription>{report.error}</AlertDescription>
      </Alert>
    );
  if (report.status !== "ready" || !report.data)
    return (
      <p role="status" className="flex items-center gap-2 text-sm text-muted-foreground">
        <Spinner /> {t("audio.tools.checking")}
      </p>
    );
  const platform = report.data.platform;
  return (
    <div className="flex flex-col gap-3">
      <p className="text-sm text-muted-foreground">
        {t("audio.tools.runningOn", { platform: report.data.platform, arch: report.data.arch })}
      </p>
      <ul className="audio-tools">
        {/* The soundfont has a card of its own below, from the soundfont list. */}
        {report.data.binaries.filter((b) => b.name !== "soundfont").map((binary) => <ToolItem key={binary.name} binary={binary} platform={platform} tools={tools} />)}
        <SoundfontItem platform={platform} tools={tools} />
      </ul>
    </div>
  );
}

export function BackgroundToolsCard() {
  const t = useT();
  const tools = useBackgroundTools();
  return (
    <SettingsSectionCard
      title={t("audio.tools.title")}
      description={t("audio.tools.description")}
      headerActions={
        <Button size="sm" variant="outline" disabled={tools.report.status === "loading"} onClick={() => void tools.runPreflight()}>
          <RefreshCwIcon />
          {t("audio.tags.refresh")}
        </Button>
      }
    >
      <ToolsBody tools={tools} />
    </SettingsSectionCard>
  );
}
