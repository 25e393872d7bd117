// The audio module's screens; the shell picks the screen from the route path. Convert and Compress are
// the convert wizard on the audio engine, the format guide and Rip CD pages of their own, Metadata the
// tag editor, Migrate library the library migration wizard. The tag editor's and the library
// migration's flows live here, so they last while any audio page is shown.
import type { ModuleShellProps } from "../module-manifest";
import { QualityGuideScreen } from "./controls";
import { AudioConvertScreen } from "./convert-screen";
import { LibraryMigrationScreen } from "./migrate/library-migration-screen";
import { useLibraryMigrationFlow } from "./migrate/use-library-migration-flow";
import { MetadataEditorScreen } from "./metadata/metadata-screen";
import { useMetadataEditorFlow } from "./metadata/use-metadata-flow";
import { RipPage } from "./rip/rip-page";

/** The screen of an audio route, by the start of its path; "convert" for /audio/convert…, /audio and unknown paths. */
export function audioRouteMode(path: string): "convert" | "compress" | "quality-guide" | "metadata" | "rip" | "migrate-library" {
  if (path.startsWith("/audio/compress")) return "compress";
  if (path.startsWith("/audio/metadata")) return "metadata";
  if (path.startsWith("/audio/rip-cd")) return "rip";
  if (path.startsWith("/audio/quality-guide")) return "quality-guide";
  if (path.startsWith("/audio/migrate-library")) return "migrate-library";
  return "convert";
}

export default function AudioModuleShell(props: ModuleShellProps) {
  const path = props.path ?? "/audio/convert";
  const mode = audioRouteMode(path);
  const metadata = useMetadataEditorFlow();
  const migration = useLibraryMigrationFlow();
  const toConvert = () => props.navigate("/audio/convert");
  return (
    <section className="contents" data-module="audio" data-route={path}>
      {mode === "rip" ? (
        <RipPage metadataFlow={metadata} navigate={props.navigate} />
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
