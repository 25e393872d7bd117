// The video module's screens; the shell picks the screen from the route path: Convert and Compress are
// the convert wizard on the video engine, Tools the single-file tools.
import { DESKTOP_ONLY_MESSAGE } from "../../services/errors";
import type { ModuleShellProps } from "../module-manifest";
import { useVideoScreenClient } from "./client";
import { VideoConvertScreen } from "./convert-screen";
import { VideoToolsScreen } from "./tools-screen";

/** The page of a video route, by the start of its path. */
export function videoPageForPath(path: string): "convert" | "compress" | "tools" {
  if (path.startsWith("/video/compress")) return "compress";
  if (path.startsWith("/video/tools")) return "tools";
  return "convert";
}

export default function VideoModuleShell(props: ModuleShellProps) {
  const path = props.path ?? "/video/convert";
  const page = videoPageForPath(path);
  const client = useVideoScreenClient();
  return (
    <section className="contents" data-module="video" data-route={path}>
      {page === "tools" ? (
        client ? (
          <div className="overflow-auto">
            <VideoToolsScreen client={client} />
          </div>
        ) : (
          <p className="p-6 text-sm text-muted-foreground">{DESKTOP_ONLY_MESSAGE}</p>
        )
      ) : (
        <VideoConvertScreen operation={page} />
      )}
    </section>
  );
}
