// The pictures module's screens; the shell picks the screen from the route path. Convert, Compress and
// Optimize for Web are the convert wizard on the picture engine over one flow store; Icon Maker is its
// own page.
import { isDesktopRuntime } from "../../host";
import { DESKTOP_ONLY_MESSAGE } from "../../services/errors";
import { useFlowStore } from "../../flows/flow-store";
import type { ModuleShellProps } from "../module-manifest";
import { PicturesConvertScreen, useOperationSetup } from "./convert-screen";
import type { PictureOperation } from "./convert-engine";
import { picturesEngine } from "./pictures-engine";
import { IconMakerScreen } from "./icon-maker";

export type PicturesRouteKind = "convert" | "compress" | "optimize-web" | "icons";

/** The page of a pictures route, by the start of its path; Convert for "/pictures" and unknown paths. */
export function picturesRouteKind(path: string): PicturesRouteKind {
  if (path.startsWith("/pictures/compress")) return "compress";
  if (path.startsWith("/pictures/optimize-web")) return "optimize-web";
  if (path.startsWith("/pictures/icons")) return "icons";
  return "convert";
}

export const picturesOperationForRoute = (kind: PicturesRouteKind): PictureOperation => (kind === "icons" ? "convert" : kind);

function ConvertRoute({ operation }: { operation: PictureOperation }) {
  const store = useFlowStore("pictures.convert");
  const client = picturesEngine;
  const shown = useOperationSetup(store, operation);
  // One wizard per operation: each has its own engine listeners and texts.
  return <PicturesConvertScreen key={shown} operation={shown} client={client} store={store} />;
}

export default function PicturesModuleShell(props: ModuleShellProps) {
  const path = props.path ?? "/pictures/convert";
  const kind = picturesRouteKind(path);
  const desktop = isDesktopRuntime();
  return (
    <section className="contents" data-module="pictures" data-route={path}>
      {!desktop ? (
        <p className="p-6 text-sm text-muted-foreground">{DESKTOP_ONLY_MESSAGE}</p>
      ) : kind === "icons" ? (
        <IconMakerScreen client={picturesEngine} {...(props.navigate ? { navigate: props.navigate } : {})} />
      ) : (
        <ConvertRoute operation={picturesOperationForRoute(kind)} />
      )}
    </section>
  );
}
