// Relative path display: lists of paths under one folder show each path relative to their common root.
import { createContext, useContext, useMemo, type CSSProperties, type ReactNode } from "react";
import { PathLink, PathRun } from "./page-components";
import { mergeClassNames } from "./utils";
import { displayPath } from "../services/paths";

function normalize(path: string): string {
  return path.replace(/\\/g, "/").replace(/\/+$/, "");
}

function sample(paths: readonly string[]): readonly string[] {
  if (paths.length <= 128) return paths;
  const step = Math.max(1, Math.floor(paths.length / 64));
  const picked: string[] = [];
  for (let i = 0; i < paths.length; i += step) picked.push(paths[i]);
  const last = paths[paths.length - 1];
  if (picked[picked.length - 1] !== last) picked.push(last);
  return picked;
}

/** The folder all paths share (forward slashes, letter case of the first path), or "" for none. */
export function commonPathRoot(paths: readonly string[]): string {
  const normalized = sample(paths).map(normalize).filter((p) => p.length > 0);
  if (normalized.length === 0) return "";
  let prefix = normalized[0];
  for (let i = 1; i < normalized.length && prefix; i += 1) {
    const other = normalized[i];
    let n = 0;
    const limit = Math.min(prefix.length, other.length);
    while (n < limit && prefix[n].toLowerCase() === other[n].toLowerCase()) n += 1;
    prefix = prefix.slice(0, n);
  }
  if (!prefix) return "";
  const cut = prefix.lastIndexOf("/");
  if (cut <= 0) return "";
  const root = prefix.slice(0, cut);
  return /^[A-Za-z]:$/.test(root) ? "" : root;
}

function relativeRest(root: string, path: string): string | null {
  const r = normalize(root);
  const p = path.replace(/\\/g, "/");
  if (p.length <= r.length || p.slice(0, r.length).toLowerCase() !== r.toLowerCase() || p[r.length] !== "/") return null;
  const rest = p.slice(r.length + 1);
  return rest || null;
}

export function pathRelativeToRoot(root: string, path: string): string {
  if (!root) return path;
  return relativeRest(root, path) ?? path;
}

export function relativeDisplayPath(root: string, path: string): string {
  const rest = root ? relativeRest(root, path) : null;
  if (rest !== null) return rest;
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut >= 0 ? path.slice(cut + 1) : path;
}

const RootContext = createContext("");

export function PathDisplayRoot({ paths, children }: { paths: readonly string[]; children?: ReactNode }) {
  const root = useMemo(() => commonPathRoot(paths), [paths]);
  return <RootContext.Provider value={root}>{children}</RootContext.Provider>;
}

export function usePathDisplayRoot(): string {
  return useContext(RootContext);
}

export function RelativePathLink({ path, kind = "file", ariaLabel, className, style }: { path: string; kind?: "file" | "folder"; ariaLabel?: string; className?: string; style?: CSSProperties }) {
  const root = usePathDisplayRoot();
  return (
    <PathLink path={path} kind={kind} ariaLabel={ariaLabel} className={className} style={style}>
      {pathRelativeToRoot(root, path)}
    </PathLink>
  );
}

export function RelativePathText({ path, className }: { path: string; className?: string }) {
  const root = usePathDisplayRoot();
  return (
    <span className={mergeClassNames("path-text ph-no-capture", className)} title={displayPath(path)}>
      <PathRun>{pathRelativeToRoot(root, path)}</PathRun>
    </span>
  );
}
