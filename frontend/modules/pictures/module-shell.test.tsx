import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FlowStore } from "../../flows/flow-store";
import { ConvertModeSidebarProvider } from "../../wizard/mode";
import { COMPRESS_OUTPUT_FORMATS } from "./convert-config";

const shared = vi.hoisted(() => ({ store: null as unknown }));
vi.mock("../../flows/flow-store", async (original) => ({ ...(await original<object>()), useFlowStore: () => shared.store }));
vi.mock("../../host", async (original) => ({ ...(await original<object>()), isDesktopRuntime: () => true }));
// The screens' own effects run; the wizard's pages are not drawn.
vi.mock("../../wizard/convert-flow/convert-wizard", () => ({ ConvertWizard: () => null }));
vi.mock("./pictures-engine", () => ({ picturesEngine: { send: () => new Promise(() => {}), on: () => () => {} }, picturesEngineApi: {} }));

const { default: PicturesModuleShell } = await import("./module-shell");

afterEach(cleanup);

describe("the pictures routes over one flow store", () => {
  // Compress fixes every format; Convert keeps its own choice (AVIF, ticked on a first visit) or its fresh default.
  it.each([
    ["Convert, Compress, Convert", ["/pictures/convert", "/pictures/compress", "/pictures/convert"], ["avif"]],
    ["Compress, Convert", ["/pictures/compress", "/pictures/convert"], ["jpeg"]],
    ["Convert, Optimize for Web, Compress, Convert", ["/pictures/convert", "/pictures/optimize-web", "/pictures/compress", "/pictures/convert"], ["avif"]],
  ])("%s leaves Convert with its own format", (_name, paths, convertFormats) => {
    const store = new FlowStore();
    shared.store = store;
    const at = (path: string) => (
      <ConvertModeSidebarProvider>
        <PicturesModuleShell path={path} navigate={() => {}} />
      </ConvertModeSidebarProvider>
    );
    const { rerender } = render(at(paths[0]!));
    if (paths[0] === "/pictures/convert") act(() => store.set("outputFormats", ["avif"]));
    for (const path of paths.slice(1)) {
      rerender(at(path));
      if (path === "/pictures/compress") expect(store.get("outputFormats", [])).toEqual(COMPRESS_OUTPUT_FORMATS);
    }
    expect(store.get("runOperation", "")).toBe("convert");
    expect(store.get("outputFormats", [])).toEqual(convertFormats);
  });
});
