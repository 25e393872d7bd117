// The blocking overlay: one per application, raised by screens while work runs that the user must wait
// for, with a message, a detail line, an optional percentage and an optional action.
import { createContext, useCallback, useContext, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Button } from "../kit/button";
import { mergeClassNames } from "../kit/utils";

export interface BlockingThrobberEntry {
  message?: string;
  detail?: string;
  progress?: number;
  actionLabel?: string;
  actionDisabled?: boolean;
  onAction?: () => void;
  blockWindow?: boolean;
}

export interface BlockingThrobberProps {
  open: boolean;
  message: string;
  detail?: string;
  progress?: number;
  container?: Element | null;
  scoped?: boolean;
  actionLabel?: string;
  actionDisabled?: boolean;
  onAction?: () => void;
}

const FADE_MS = 150;
const TICKS = 52;
const ARC_RADIUS = 139.5 / 2 - 6;
const ARC_DEGREES = 332;

function arcPath(radius: number, degrees: number): string {
  // The arc's gap is centred at the top: it starts 14 degrees clockwise from twelve o'clock.
  const start = (-90 + (360 - ARC_DEGREES) / 2) * (Math.PI / 180);
  const end = start + degrees * (Math.PI / 180);
  const point = (a: number) => `${(72 + radius * Math.cos(a)).toFixed(3)} ${(72 + radius * Math.sin(a)).toFixed(3)}`;
  return `M ${point(start)} A ${radius} ${radius} 0 ${degrees > 180 ? 1 : 0} 1 ${point(end)}`;
}

export function BlockingThrobber({ open, message, detail, progress, container, scoped = false, actionLabel, actionDisabled, onAction }: BlockingThrobberProps) {
  const [mounted, setMounted] = useState(open);
  const [visible, setVisible] = useState(false);
  useLayoutEffect(() => {
    if (open) {
      setMounted(true);
      const frame = requestAnimationFrame(() => setVisible(true));
      return () => cancelAnimationFrame(frame);
    }
    setVisible(false);
    const timer = window.setTimeout(() => setMounted(false), FADE_MS);
    return () => window.clearTimeout(timer);
  }, [open]);
  if (!mounted) return null;
  const finite = typeof progress === "number" && Number.isFinite(progress);
  const clamped = finite ? Math.min(100, Math.max(0, progress)) : 0;
  const overlay = (
    <div
      className={mergeClassNames("blocking-throbber", scoped ? "blocking-throbber--scoped" : "blocking-throbber--window", visible && "blocking-throbber--visible")}
      role={visible ? "alertdialog" : undefined}
      aria-modal={visible ? true : undefined}
      aria-busy={visible ? true : undefined}
      aria-labelledby={visible ? "blocking-throbber-message" : undefined}
      aria-hidden={visible ? undefined : true}
      // While it fades in or out it is hidden from assistive technology, and so is its action button.
      inert={visible ? undefined : true}
      data-visible={visible ? "true" : "false"}
    >
      <div className="blocking-throbber__panel">
        <svg className="blocking-throbber__meter" width={144} height={144} viewBox="0 0 144 144" aria-hidden="true">
          {Array.from({ length: TICKS }, (_, i) => {
            const a = (i / TICKS) * Math.PI * 2;
            return <circle key={i} cx={72 + 73.75 * Math.cos(a) * 0.94} cy={72 + 73.75 * Math.sin(a) * 0.94} r={0.9} className="blocking-throbber__tick" />;
          })}
          <path d={arcPath(ARC_RADIUS, ARC_DEGREES)} className="blocking-throbber__track" strokeWidth={4.5} fill="none" />
          {finite ? (
            clamped > 0 ? <path d={arcPath(ARC_RADIUS, (ARC_DEGREES * clamped) / 100)} className="blocking-throbber__indicator" strokeWidth={4.5} fill="none" data-progress={clamped} /> : null
          ) : (
            <path d={arcPath(ARC_RADIUS, 80)} className="blocking-throbber__indicator blocking-throbber__indicator--sweep" strokeWidth={4.5} fill="none" />
          )}
          <g className="blocking-throbber__bars">
            <rect x={62} y={60} width={4} height={18} rx={2} />
            <rect x={70} y={56} width={4} height={26} rx={2} />
            <rect x={78} y={60} width={4} height={18} rx={2} />
          </g>
          {finite ? (
            <text x={72} y={104} textAnchor="middle" className="blocking-throbber__percent">
              {Math.round(clamped)}%
            </text>
          ) : null}
        </svg>
        <div className="blocking-throbber__status">
          <p id="blocking-throbber-message" className="blocking-throbber__message">
            {message}
          </p>
          {detail ? <p className="blocking-throbber__detail">{detail}</p> : null}
          {actionLabel && onAction ? (
            <Button variant="outline" size="sm" disabled={actionDisabled} onClick={onAction}>
              {actionLabel}
            </Button>
          ) : null}
        </div>
      </div>
    </div>
  );
  if (scoped) return overlay;
  const target = container ?? (typeof document !== "undefined" ? document.body : null);
  return target ? createPortal(overlay, target) : overlay;
}

interface ThrobberContextValue {
  register: (id: string, entry: BlockingThrobberEntry) => void;
  update: (id: string, entry: BlockingThrobberEntry) => void;
  unregister: (id: string) => void;
  show: (entry: BlockingThrobberEntry) => void;
  updateImperative: (entry: BlockingThrobberEntry) => void;
  hide: () => void;
}

const ThrobberContext = createContext<ThrobberContextValue | null>(null);
export const IMPERATIVE_THROBBER_ID = "__blocking-throbber-imperative__";

export function BlockingThrobberProvider({ children }: { children?: ReactNode }) {
  const [entries, setEntries] = useState<ReadonlyMap<string, BlockingThrobberEntry>>(() => new Map());
  const value = useMemo<ThrobberContextValue>(() => {
    const register = (id: string, entry: BlockingThrobberEntry) => setEntries((m) => new Map(m).set(id, entry));
    const update = (id: string, entry: BlockingThrobberEntry) => setEntries((m) => (m.has(id) ? new Map(m).set(id, entry) : m));
    const unregister = (id: string) =>
      setEntries((m) => {
        if (!m.has(id)) return m;
        const next = new Map(m);
        next.delete(id);
        return next;
      });
    return {
      register,
      update,
      unregister,
      show: (entry) => register(IMPERATIVE_THROBBER_ID, entry),
      updateImperative: (entry) => update(IMPERATIVE_THROBBER_ID, entry),
      hide: () => unregister(IMPERATIVE_THROBBER_ID),
    };
  }, []);
  const shown = [...entries.values()].at(-1);
  const lastShown = useRef<BlockingThrobberEntry>({});
  if (shown) lastShown.current = shown;
  const entry = shown ?? lastShown.current;
  return (
    <ThrobberContext.Provider value={value}>
      <div className="blocking-throbber-scope">
        {children}
        <BlockingThrobber
          open={entries.size > 0}
          scoped={!entry.blockWindow}
          message={entry.message ?? "Working…"}
          detail={entry.detail}
          progress={entry.progress}
          actionLabel={entry.actionLabel}
          actionDisabled={entry.actionDisabled}
          onAction={entry.onAction}
        />
      </div>
    </ThrobberContext.Provider>
  );
}

export function useBlockingThrobberWhile(active: boolean, entry: BlockingThrobberEntry): void {
  const context = useContext(ThrobberContext);
  if (!context) throw new Error("useBlockingThrobberWhile: missing BlockingThrobberProvider");
  const id = useId();
  const latest = useRef(entry);
  latest.current = entry;
  const { register, update, unregister } = context;
  useEffect(() => {
    if (!active) return;
    register(id, latest.current);
    return () => unregister(id);
  }, [active, id, register, unregister]);
  const { message, detail, progress, actionLabel, actionDisabled, onAction, blockWindow } = entry;
  useEffect(() => {
    if (active) update(id, { message, detail, progress, actionLabel, actionDisabled, onAction, blockWindow });
  }, [active, id, update, message, detail, progress, actionLabel, actionDisabled, onAction, blockWindow]);
}

export function useBlockingThrobber(): { show: (entry: BlockingThrobberEntry) => void; update: (entry: BlockingThrobberEntry) => void; hide: () => void } {
  const context = useContext(ThrobberContext);
  if (!context) throw new Error("useBlockingThrobber: missing BlockingThrobberProvider");
  const { show, updateImperative, hide } = context;
  const update = useCallback((entry: BlockingThrobberEntry) => updateImperative(entry), [updateImperative]);
  return useMemo(() => ({ show, update, hide }), [show, update, hide]);
}
