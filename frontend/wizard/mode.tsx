// The wizard's simple/advanced mode (stored once for every module), its toggle, the sidebar slot the
// active screen registers it in, and the operation context the shared steps read.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { ToggleGroup, ToggleGroupItem } from "../kit/controls";
import { Tooltip, TooltipPopup, TooltipTrigger } from "../kit/tooltip";
import { mergeClassNames } from "../kit/utils";
import type { TranslationKey } from "../services/i18n";
import { useT } from "../services/i18n-provider";
import type { ConvertMode, ConvertOperation } from "./records";
import { PageStorage } from "../services/settings-store";

export const CONVERT_MODE_STORAGE_KEY = "vorn-suite::convert-mode";

export function readConvertMode(): ConvertMode {
  try {
    if (typeof window === "undefined") return "simple";
    return PageStorage.get(CONVERT_MODE_STORAGE_KEY) === "advanced" ? "advanced" : "simple";
  } catch {
    return "simple";
  }
}

export function useConvertMode(): [ConvertMode, (mode: ConvertMode) => void] {
  const [mode, setModeState] = useState<ConvertMode>(readConvertMode);
  const setMode = useCallback((next: ConvertMode) => {
    setModeState(next);
    try {
      PageStorage.set(CONVERT_MODE_STORAGE_KEY, next);
    } catch (error) {
      console.warn("[convert] could not store the convert mode", error);
    }
  }, []);
  return [mode, setMode];
}

export interface ConvertModeToggleProps {
  mode: ConvertMode;
  onChange: (mode: ConvertMode) => void;
  ariaLabel?: string;
  className?: string;
  compact?: boolean;
}

export function ConvertModeToggle({ mode, onChange, ariaLabel, className, compact = false }: ConvertModeToggleProps) {
  const t = useT();
  const items: { value: ConvertMode; label: string; short: string; tip: string }[] = [
    { value: "simple", label: t("convert.vornMode"), short: t("convert.vorn"), tip: "Vorn mode" },
    { value: "advanced", label: t("convert.advanced"), short: t("convert.adv"), tip: "Advanced" },
  ];
  return (
    <ToggleGroup
      variant="outline"
      size="sm"
      orientation={compact ? "vertical" : "horizontal"}
      className={mergeClassNames("mode-toggle-bar", className)}
      aria-label={ariaLabel ?? t("convert.mode")}
      value={[mode]}
      onValueChange={(values: unknown[]) => {
        const picked = values.find((v) => v !== mode) ?? values[0];
        if (picked === "simple" || picked === "advanced") {
          if (picked !== mode) onChange(picked);
        }
      }}
    >
      {items.map((item) =>
        compact ? (
          <Tooltip key={item.value}>
            <TooltipTrigger render={<ToggleGroupItem value={item.value}>{item.short}</ToggleGroupItem>} />
            <TooltipPopup>{item.tip}</TooltipPopup>
          </Tooltip>
        ) : (
          <ToggleGroupItem key={item.value} value={item.value}>
            {item.label}
          </ToggleGroupItem>
        ),
      )}
    </ToggleGroup>
  );
}

export interface ConvertModeSidebarSlot {
  mode: ConvertMode;
  onChange: (mode: ConvertMode) => void;
}

interface SlotContextValue {
  slot: ConvertModeSidebarSlot | null;
  registerSlot: (slot: ConvertModeSidebarSlot | null) => void;
}

const SlotContext = createContext<SlotContextValue | null>(null);

export function ConvertModeSidebarProvider({ children }: { children?: ReactNode }) {
  const [slot, registerSlot] = useState<ConvertModeSidebarSlot | null>(null);
  const value = useMemo(() => ({ slot, registerSlot }), [slot]);
  return <SlotContext.Provider value={value}>{children}</SlotContext.Provider>;
}

export function useConvertModeSidebarSlot(): ConvertModeSidebarSlot | null {
  const context = useContext(SlotContext);
  if (!context) throw new Error("useConvertModeSidebarSlot must be used within ConvertModeSidebarProvider.");
  return context.slot;
}

/** The slot for the sidebar: nothing outside the provider (pages that mount the sidebar alone). */
export function useOptionalConvertModeSidebarSlot(): ConvertModeSidebarSlot | null {
  return useContext(SlotContext)?.slot ?? null;
}

export function useRegisterConvertModeSidebarSlot(enabled: boolean, mode: ConvertMode, onChange: (mode: ConvertMode) => void): void {
  const context = useContext(SlotContext);
  if (!context) throw new Error("useRegisterConvertModeSidebarSlot must be used within ConvertModeSidebarProvider.");
  const { registerSlot } = context;
  useEffect(() => {
    if (!enabled) return;
    registerSlot({ mode, onChange });
    return () => registerSlot(null);
  }, [enabled, mode, onChange, registerSlot]);
}

export interface ConvertQualityControl {
  value: number;
  min: number;
  max: number;
  step: number;
  suffix: string;
  description: string;
  onChange: (value: number) => void;
}

/** What the output step says compressing keeps, in the module's words. */
export interface CompressTexts {
  description: TranslationKey;
  simple: TranslationKey;
}

export interface ConvertOperationContextValue {
  module: string;
  operation: ConvertOperation;
  quality?: ConvertQualityControl;
  /** Without it, compressing keeps the files' type and pixel size. */
  compressTexts?: CompressTexts;
}

const DEFAULT_OPERATION: ConvertOperationContextValue = { module: "", operation: "convert" };
const OperationContext = createContext<ConvertOperationContextValue>(DEFAULT_OPERATION);

export function ConvertOperationProvider({
  module,
  operation,
  quality,
  compressTexts,
  children,
}: ConvertOperationContextValue & { children?: ReactNode }) {
  const value = useMemo(
    () => ({ module, operation, ...(quality ? { quality } : {}), ...(compressTexts ? { compressTexts } : {}) }),
    [module, operation, quality, compressTexts],
  );
  return <OperationContext.Provider value={value}>{children}</OperationContext.Provider>;
}

export function useConvertOperation(): ConvertOperationContextValue {
  return useContext(OperationContext);
}
