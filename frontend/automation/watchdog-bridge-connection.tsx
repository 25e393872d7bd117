// Connects the page to the shell's local automation bridge for as long as it is mounted. It stands
// where the Watchdog provider goes; the provider takes over the connection with the engine's handler.
import { useEffect, type ReactNode } from "react";
import { connectWatchdogBridge, engineLessWatchdogHandler, type WatchdogApiHandler } from "./watchdog-bridge";

export function WatchdogBridgeConnection({
  handler = engineLessWatchdogHandler,
  children,
}: {
  handler?: WatchdogApiHandler;
  children?: ReactNode;
}) {
  useEffect(() => connectWatchdogBridge(handler), [handler]);
  return <>{children}</>;
}
