// What the Save files screen needs of the cloud archive connection: whether it is connected, its
// albums, and the shared connection check awaited before a save starts or continues.
import { useMemo } from "react";
import { checkQuillanConnection, useQuillanConnection } from "../archive/connection";
import type { QuillanLink } from "./screen-state";

export function useQuillanLink(): QuillanLink {
  const { state, albums } = useQuillanConnection();
  const connected = state.status === "connected";
  return useMemo(() => ({ connected, albums, check: checkQuillanConnection }), [connected, albums]);
}
