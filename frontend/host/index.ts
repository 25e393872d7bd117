// The page's one way to the desktop host.
export {
  Channel,
  NO_HOST_ERROR,
  convertFileSrc,
  currentWindowLabel,
  errorText,
  invoke,
  isDesktopRuntime,
  setHostForTests,
  transformCallback,
  unregisterCallback,
  type FileProtocol,
  type HostInternals,
  type InvokeArgs,
  type InvokeOptions,
} from "./core";
export { emit, listen, listenerCount, once, unlisten, type EventCallback, type HostEvent, type UnlistenFn } from "./event";
export * from "./plugins";
export { spawnProcess, type ChildProcess, type ProcessEvent, type ProcessExit, type SpawnOptions } from "./process";
