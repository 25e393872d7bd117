// The audio module's screens; the shell picks the screen from the route path. Convert and Compress are
// the convert wizard on the audio engine, the format guide and Rip CD pages of their own, Metadata the
// tag editor, Migrate library the library migration wizard. The tag editor's and the library
// migration's flows live here, so they last while any audio page is shown; so does the question of the
// engine's platform, which decides whether discs are ripped here.
import type { ModuleShellProps } from "../module-manifest";
import { useT } from "../../services/i18n-provider";
import { useBlockingThrobberWhile } from "../../wizard/throbber";
import { QualityGuideScreen } from "./controls";
import { AudioConvertScreen } from "./convert-screen";
import { useAudioEngine } from "./audio-engine";
import { LibraryMigrationScreen } from "./migrate/library-migration-screen";
import { useLibraryMigrationFlow } from "./migrate/use-library-migration-flow";
import { MetadataEditorScreen } from "./metadata/metadata-screen";
import { useMetadataEditorFlow } from "./metadata/use-metadata-flow";
import { RipPage, RipUnavailableNotice } from "./rip/rip-page";
import { usePlatform, type PlatformInfo } from "./use-platform";

/** The screen of an audio route, by the start of its path; "convert" for /audio/convert…, /audio and unknown paths. */
export function audioRouteMode(path: string): "convert" | "compress" | "quality-guide" | "metadata" | "rip-cd" | "migrate-library" {
  if (path.startsWith("/audio/compress")) return "compress";
  if (path.startsWith("/audio/rip-cd")) return "rip-cd";
  if (path.startsWith("/audio/metadata")) return "metadata";
  if (path.startsWith("/audio/migrate-library")) return "migrate-library";
  if (path.startsWith("/audio/quality-guide")) return "quality-guide";
  return "convert";
}

/**
 * Discs are ripped outside the desktop app (where the page's actions say they need it), until the engine
 * has said where it runs, and where it reads discs: Windows, and Linux, where the suite is built and
 * tested on the engine's own drive access.
 */
export function rippingAllowed(isDesktop: boolean, platform: Pick<PlatformInfo, "isResolved" | "isWindows" | "isLinux">): boolean {
  return !isDesktop || !platform.isResolved || platform.isWindows || platform.isLinux;
}

export default function AudioModuleShell(props: ModuleShellProps) {
  const t = useT();
  const path = props.path ?? "/audio/convert";
  const mode = audioRouteMode(path);
  const metadata = useMetadataEditorFlow();
  const migration = useLibraryMigrationFlow();
  const platform = usePlatform();
  const { isDesktop } = useAudioEngine();
  // The tag editor's loading blocks the page whichever step shows, with its Cancel when it can be stopped.
  const busy = metadata.sourceLoadBusy;
  useBlockingThrobberWhile(busy !== null, {
    message: busy?.message || t("common.working"),
    detail: busy?.detail,
    ...(busy?.cancellable ? { actionLabel: t("audio.tags.cancel"), onAction: () => void metadata.cancelPrepareOrWrite() } : {}),
  });
  const toConvert = () => props.navigate("/audio/convert");
  return (
    <section className="contents" data-module="audio" data-route={path}>
      {mode === "rip-cd" ? (
        rippingAllowed(isDesktop, platform) ? <RipPage metadataFlow={metadata} navigate={props.navigate} /> : <RipUnavailableNotice />
      ) : mode === "quality-guide" ? (
        // The guide is a page of its own: it keeps the page margins the wizard's frame gives the other screens.
        <div className="overflow-auto p-6">
          <QualityGuideScreen onBack={toConvert} onConvert={toConvert} />
        </div>
      ) : mode === "migrate-library" ? (
        <LibraryMigrationScreen flow={migration} navigate={props.navigate} />
      ) : mode === "metadata" ? (
        <div className="overflow-auto p-6">
          <MetadataEditorScreen flow={metadata} navigate={props.navigate} />
        </div>
      ) : <AudioConvertScreen operation={mode} navigate={props.navigate} />}
    </section>
  );
}
