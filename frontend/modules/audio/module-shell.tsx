// The audio module's screens; the shell picks the screen from the route path. Convert and Compress are
// the convert wizard on the audio engine; the other routes keep their placeholder until their screens
// are built.
import { PendingModuleShell } from "../pending-module";
import type { ModuleShellProps } from "../registry";
import { AudioConvertScreen } from "./convert-screen";

/** The screen of an audio route: "compress" for /audio/compress…, "convert" for /audio/convert… and unknown paths. */
export function audioRouteMode(path: string): "convert" | "compress" | "other" {
  if (path.startsWith("/audio/compress")) return "compress";
  if (["/audio/rip-cd", "/audio/metadata", "/audio/migrate-library", "/audio/quality-guide"].some((p) => path.startsWith(p))) return "other";
  return "convert";
}

export default function AudioModuleShell(props: ModuleShellProps) {
  const path = props.path ?? "/audio/convert";
  const mode = audioRouteMode(path);
  if (mode === "other") return <PendingModuleShell moduleId="audio" {...props} />;
  return (
    <section className="contents" data-module="audio" data-route={path}>
      <AudioConvertScreen operation={mode} />
    </section>
  );
}
