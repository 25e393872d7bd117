// The settings page: General (suite-wide settings and contributed cards), Appearance (language, colour
// mode, palette and a sample of the controls), and one tab per module settings panel.
import { ArrowRightIcon, InfoIcon, MoonIcon, RadarIcon, SunIcon } from "lucide-react";
import {
  Suspense,
  lazy,
  useEffect,
  useReducer,
  useRef,
  useState,
  type ComponentType,
  type CSSProperties,
  type LazyExoticComponent,
  type ReactNode,
} from "react";
import { isDesktopRuntime } from "../host/core";
import { useAnalyticsDiagnostics, useAnalyticsSettings, captureAnalyticsEvent } from "../sidecar/analytics";
import { Alert, AlertDescription, AlertTitle } from "../kit/alert";
import { Badge } from "../kit/badge";
import { Button } from "../kit/button";
import { CheckboxField } from "../kit/checkbox-field";
import { Separator, ToggleGroup, ToggleGroupItem } from "../kit/controls";
import { Input } from "../kit/input";
import { Progress, ProgressLabel, ProgressTrack, ProgressIndicator, ProgressValue } from "../kit/progress";
import { Select, SelectItem, SelectPopup, SelectTrigger, SelectValue } from "../kit/select";
import { mergeClassNames } from "../kit/utils";
import { isProductAvailable, isWatchdogEnabled, setProductEnabled, setWatchdogEnabled } from "../modules/product-toggles";
import { registeredModules, type ModuleManifest } from "../modules/registry";
import { openAppDataFolder } from "./app-data";
import { ShellErrorBoundary } from "./error-boundary";
import { FeedbackSettingsCard } from "./feedback-card";
import { LOCALE_NAMES, SUPPORTED_LOCALES, isSupportedLocale, type LocalePreference, type TranslationKey, type Translator } from "./i18n";
import { useI18n, useT } from "./i18n-provider";
import { BrandTitle, SettingsSectionCard } from "./page-components";
import { SettingsStore } from "./settings-store";
import { THEME_PALETTES, isFlexiblePalette, type ColorMode } from "./theme";
import { useTheme } from "./theme-provider";
import { UpdatesSettingsCard } from "./updates-card";

export const SETTINGS_TAB_KEY = "vorn-suite.settings.active-module.v1";
export const GENERAL_TAB = "__general__";
export const APPEARANCE_TAB = "__appearance__";

const AUDIO_RECENT_KEYS = ["vorn-audio.recent-items.v1", "vorn-game-audio.recent-items.v1"];
const RESET_DONE_MS = 1500;

const MODULE_NAME_KEYS: Readonly<Record<string, TranslationKey>> = {
  audio: "module.audio",
  pictures: "module.pictures",
  video: "module.video",
  cleanup: "module.catalog",
};

/** Clears one module's stored preferences: its settings-store namespace, and for audio the recent items. */
export function resetModuleSettings(moduleId: string): void {
  for (const key of SettingsStore.keysFor(moduleId)) SettingsStore.remove(moduleId, key);
  if (moduleId !== "audio") return;
  for (const key of AUDIO_RECENT_KEYS) {
    try {
      window.localStorage.removeItem(key);
    } catch {
      // storage errors are ignored here
    }
  }
}

/** Re-renders on every change of the settings store (product switches, analytics, language). */
function useSettingsTick(): number {
  const [tick, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => SettingsStore.subscribe(bump), []);
  return tick;
}

/** Enabled modules with a settings panel, in registry order. */
function panelModules(): ModuleManifest[] {
  return registeredModules.filter((m) => m.settingsPanel && isProductAvailable(m.id));
}

function moduleLabel(t: Translator, manifest: ModuleManifest): string {
  const key = MODULE_NAME_KEYS[manifest.id];
  return key ? t(key) : manifest.shortName;
}

function readRememberedTab(): string | null {
  try {
    return window.sessionStorage.getItem(SETTINGS_TAB_KEY);
  } catch {
    return null;
  }
}

function tabSuffix(tab: string): string {
  return tab === GENERAL_TAB ? "general" : tab === APPEARANCE_TAB ? "appearance" : tab;
}

// Module panels: one lazy component per module id for the page's life, so a tab loads its panel once.
const panelCache = new Map<string, LazyExoticComponent<ComponentType>>();

function lazyPanel(manifest: ModuleManifest): LazyExoticComponent<ComponentType> {
  let panel = panelCache.get(manifest.id);
  if (!panel) {
    const load = manifest.settingsPanel!;
    panel = lazy(async () => {
      const loaded = (await load()) as unknown;
      const component =
        typeof loaded === "function" ? loaded : (loaded as { default?: unknown })?.default;
      if (typeof component !== "function" && typeof component !== "object") throw new Error(`settings panel of ${manifest.id} did not load`);
      return { default: component as ComponentType };
    });
    panelCache.set(manifest.id, panel);
  }
  return panel;
}

/** Forgets the loaded panels (tests only). */
export function resetSettingsPanelsForTests(): void {
  panelCache.clear();
}

function PanelLoadError() {
  return (
    <p role="alert" className="settings-panel-error text-sm text-destructive">
      {isDesktopRuntime()
        ? "This settings panel could not load. You can still use the other Settings sections."
        : "This settings panel is not available in the browser preview. General and Appearance settings remain available."}
    </p>
  );
}

function ModulePanel({ manifest }: { manifest: ModuleManifest }) {
  const t = useT();
  const Panel = lazyPanel(manifest);
  return (
    <ShellErrorBoundary key={manifest.id} fallback={<PanelLoadError />}>
      <Suspense fallback={<p role="status" className="text-sm text-muted-foreground">{t("settings.loadingModule")}</p>}>
        <Panel />
      </Suspense>
    </ShellErrorBoundary>
  );
}

export function SettingsPage() {
  const t = useT();
  useSettingsTick();
  const modules = panelModules();
  const moduleTabs = modules.length >= 2 ? modules : [];
  const shown = (tab: string) => tab === GENERAL_TAB || tab === APPEARANCE_TAB || moduleTabs.some((m) => m.id === tab);
  const [selected, setSelected] = useState<string>(() => {
    const remembered = readRememberedTab();
    return remembered && shown(remembered) ? remembered : GENERAL_TAB;
  });
  const current = shown(selected) ? selected : GENERAL_TAB;

  useEffect(() => {
    if (current !== selected) setSelected(current);
  }, [current, selected]);

  useEffect(() => {
    try {
      window.sessionStorage.setItem(SETTINGS_TAB_KEY, current);
    } catch {
      // not remembered in this session
    }
  }, [current]);

  const tabs: Array<{ id: string; label: string; icon?: ComponentType<{ className?: string }>; accent: string }> = [
    { id: GENERAL_TAB, label: t("settings.general"), accent: "var(--primary)" },
    { id: APPEARANCE_TAB, label: t("settings.appearance"), accent: "var(--primary)" },
    ...moduleTabs.map((m) => ({ id: m.id, label: moduleLabel(t, m), icon: m.icon as ComponentType<{ className?: string }>, accent: m.accentColor })),
  ];
  const tabRefs = useRef(new Map<string, HTMLButtonElement>());
  const onTabKey = (event: React.KeyboardEvent, index: number) => {
    const step = event.key === "ArrowRight" ? 1 : event.key === "ArrowLeft" ? -1 : 0;
    if (!step) return;
    event.preventDefault();
    const next = tabs[(index + step + tabs.length) % tabs.length];
    setSelected(next.id);
    tabRefs.current.get(next.id)?.focus();
  };

  const suffix = tabSuffix(current);
  const panelModule = moduleTabs.find((m) => m.id === current);
  return (
    <div className="route-page settings-page mx-auto flex w-full max-w-[960px] flex-col gap-6 p-6">
      <header className="flex flex-col gap-1">
        <BrandTitle as="h1" className="settings-page__title">
          {t("settings.title")}
        </BrandTitle>
        <p className="text-sm text-muted-foreground">{t("settings.subtitle")}</p>
      </header>
      <div role="tablist" aria-label={t("settings.tabs")} className="settings-tabs flex flex-wrap gap-1 border-b">
        {tabs.map((tab, index) => {
          const active = tab.id === current;
          const Icon = tab.icon;
          return (
            <button
              key={tab.id}
              ref={(el) => {
                if (el) tabRefs.current.set(tab.id, el);
                else tabRefs.current.delete(tab.id);
              }}
              type="button"
              role="tab"
              id={`settings-tab-${tabSuffix(tab.id)}`}
              aria-selected={active}
              aria-controls={`settings-panel-${tabSuffix(tab.id)}`}
              tabIndex={active ? 0 : -1}
              style={{ "--tab-accent": tab.accent } as CSSProperties}
              className={mergeClassNames("settings-tab", active && "settings-tab--active")}
              onClick={() => setSelected(tab.id)}
              onKeyDown={(event) => onTabKey(event, index)}
            >
              {Icon ? <Icon className="size-4" aria-hidden /> : null}
              {tab.label}
            </button>
          );
        })}
      </div>
      <div role="tabpanel" id={`settings-panel-${suffix}`} aria-labelledby={`settings-tab-${suffix}`} className="settings-tabpanel flex flex-col gap-6">
        {current === GENERAL_TAB ? (
          <GeneralSettingsPanel singlePanel={modules.length === 1 ? modules[0] : null} />
        ) : current === APPEARANCE_TAB ? (
          <AppearanceSettings />
        ) : panelModule ? (
          <ModulePanel manifest={panelModule} />
        ) : null}
      </div>
    </div>
  );
}

// General tab

interface ProductRow {
  id: string;
  name: string;
  tagline: string;
  accent: string;
  icon: ComponentType<{ className?: string }>;
  on: boolean;
}

function ProductsCard() {
  const t = useT();
  const rows: ProductRow[] = [
    ...registeredModules.map((m) => ({
      id: m.id,
      name: m.displayName,
      tagline: m.tagline,
      accent: m.accentColor,
      icon: m.icon as ComponentType<{ className?: string }>,
      on: isProductAvailable(m.id),
    })),
    {
      id: "watchdog",
      name: t("settings.productWatchdog"),
      tagline: t("settings.productWatchdogTagline"),
      accent: "var(--primary)",
      icon: RadarIcon,
      on: isWatchdogEnabled(),
    },
  ];
  const enabled = rows.filter((r) => r.on).length;
  const toggle = (row: ProductRow) => (row.id === "watchdog" ? setWatchdogEnabled(!row.on) : setProductEnabled(row.id, !row.on));
  return (
    <SettingsSectionCard
      title={t("settings.productsTitle")}
      description={t("settings.productsDescription")}
      aria-label={t("settings.productsTitle")}
      headerActions={
        <Badge variant="outline" size="lg" className="settings-products-count">
          {t("settings.productsCount", { enabled, total: rows.length })}
        </Badge>
      }
    >
      <ul className="settings-products flex flex-col divide-y">
        {rows.map((row) => {
          const Icon = row.icon;
          return (
            <li
              key={row.id}
              data-product={row.id}
              style={{ "--module-accent": row.accent } as CSSProperties}
              className="settings-product flex items-center gap-3 py-3"
            >
              <span className="settings-product__icon flex size-9 shrink-0 items-center justify-center rounded-md">
                <Icon className="size-5" />
              </span>
              <span className="flex min-w-0 flex-1 flex-col">
                <strong className="font-semibold">{row.name}</strong>
                <span className="text-sm text-muted-foreground">{row.tagline}</span>
              </span>
              <CheckboxField
                variant="inline"
                checked={row.on}
                name={`product-${row.id}`}
                label={row.on ? t("settings.productOn") : t("settings.productOff")}
                onChange={() => toggle(row)}
                className="shrink-0"
              />
            </li>
          );
        })}
      </ul>
    </SettingsSectionCard>
  );
}

function ResetCard() {
  const t = useT();
  const [chosen, setChosen] = useState<string | null>(registeredModules[0]?.id ?? null);
  const [done, setDone] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const items = Object.fromEntries(registeredModules.map((m) => [m.id, m.displayName]));
  const reset = () => {
    if (!chosen) return;
    resetModuleSettings(chosen);
    setDone(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setDone(false), RESET_DONE_MS);
  };
  return (
    <SettingsSectionCard title={t("settings.resetTitle")} description={t("settings.resetDescription")}>
      <div className="flex flex-wrap items-center gap-3">
        <Select items={items} value={chosen} onValueChange={(value) => setChosen((value as string | null) ?? null)}>
          <SelectTrigger aria-label={t("settings.resetModule")} className="sm:max-w-64">
            <SelectValue placeholder={t("settings.chooseModule")} />
          </SelectTrigger>
          <SelectPopup>
            {registeredModules.map((m) => (
              <SelectItem key={m.id} value={m.id}>
                {m.displayName}
              </SelectItem>
            ))}
          </SelectPopup>
        </Select>
        <Button variant="outline" disabled={!chosen} onClick={reset}>
          {done ? t("settings.resetDone") : t("common.reset")}
        </Button>
      </div>
    </SettingsSectionCard>
  );
}

function DiagnosticsCard() {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const open = async () => {
    if (busy) return;
    setFailed(false);
    setBusy(true);
    try {
      await openAppDataFolder();
    } catch (error) {
      console.warn("[settings] could not open the data folder", error);
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <SettingsSectionCard title={t("settings.diagnostics")} description={t("settings.diagnosticsDescription")}>
      <div className="flex flex-col items-start gap-2">
        <Button variant="outline" disabled={busy} onClick={() => void open()}>
          {busy ? t("settings.openingLogs") : t("settings.revealLogFolder")}
        </Button>
        {failed ? <p className="text-sm text-destructive">{t("settings.logsOpenFailed")}</p> : null}
      </div>
    </SettingsSectionCard>
  );
}

const REPLAY_STATUS_KEYS: Readonly<Record<string, TranslationKey>> = {
  disabled: "settings.replayStatusDisabled",
  starting: "settings.replayStatusStarting",
  started: "settings.replayStatusStarted",
};

function AnalyticsCard() {
  const t = useT();
  const analytics = useAnalyticsSettings();
  const diagnostics = useAnalyticsDiagnostics();
  if (!analytics.isAvailable) return null;
  const switchAnalytics = () => {
    if (analytics.enabled && analytics.isActive) {
      captureAnalyticsEvent("analytics.consent_changed", { enabled: false, source: "settings_screen" }, analytics);
    }
    analytics.setEnabled(!analytics.enabled);
  };
  return (
    <SettingsSectionCard title={t("settings.analytics")} description={t("settings.analyticsDescription")}>
      <div className="flex flex-col gap-3">
        <CheckboxField checked={analytics.enabled} label={t("settings.enableAnalytics")} name="analytics-enabled" onChange={switchAnalytics} />
        <p className="text-sm text-muted-foreground">{t("settings.sessionReplayDescription")}</p>
        <CheckboxField
          checked={analytics.replayConsent}
          label={t("settings.enableSessionReplay")}
          name="analytics-replay-enabled"
          onChange={() => analytics.setReplayEnabled(!analytics.replayConsent)}
        />
        <p aria-live="polite" className="text-sm text-muted-foreground">
          {t(REPLAY_STATUS_KEYS[diagnostics.replayStatus] ?? "settings.replayStatusUnavailable")}
        </p>
        <p aria-live="polite" className="text-sm text-muted-foreground">
          {diagnostics.requestFailureCount === 0
            ? t("settings.analyticsNoRequestFailures")
            : t("settings.analyticsRequestFailures", {
                count: diagnostics.requestFailureCount,
                errorClass: diagnostics.lastRequestErrorClass ?? "unknown",
              })}
        </p>
      </div>
    </SettingsSectionCard>
  );
}

export function GeneralSettingsPanel({ singlePanel = null }: { singlePanel?: ModuleManifest | null }) {
  return (
    <>
      <UpdatesSettingsCard />
      <ProductsCard />
      <ResetCard />
      <DiagnosticsCard />
      <AnalyticsCard />
      <FeedbackSettingsCard />
      {singlePanel ? <ModulePanel manifest={singlePanel} /> : null}
    </>
  );
}

// Appearance tab

export interface ColorModeToggleProps {
  mode: ColorMode;
  onChange: (mode: ColorMode) => void;
  ariaLabel?: string;
}

export function ColorModeToggle({ mode, onChange, ariaLabel }: ColorModeToggleProps) {
  const t = useT();
  return (
    <ToggleGroup
      variant="outline"
      size="sm"
      aria-label={ariaLabel ?? t("settings.colorMode")}
      value={[mode]}
      onValueChange={(values) => {
        const next = values.find((v) => v === "light" || v === "dark");
        if (next) onChange(next as ColorMode);
      }}
    >
      <ToggleGroupItem value="light">
        <SunIcon aria-hidden />
        {t("common.light")}
      </ToggleGroupItem>
      <ToggleGroupItem value="dark">
        <MoonIcon aria-hidden />
        {t("common.dark")}
      </ToggleGroupItem>
    </ToggleGroup>
  );
}

function LanguageCard() {
  const t = useT();
  const { preference, setPreference } = useI18n();
  const items: Record<string, string> = { system: t("settings.languageSystem"), ...LOCALE_NAMES };
  return (
    <SettingsSectionCard title={t("settings.language")} description={t("settings.languageDescription")}>
      <Select
        items={items}
        value={preference}
        onValueChange={(value) => {
          if (value === "system" || isSupportedLocale(value)) setPreference(value as LocalePreference);
        }}
      >
        <SelectTrigger aria-label={t("settings.language")} className="sm:max-w-72">
          <SelectValue />
        </SelectTrigger>
        <SelectPopup>
          <SelectItem value="system">{t("settings.languageSystem")}</SelectItem>
          {SUPPORTED_LOCALES.map((locale) => (
            <SelectItem key={locale} value={locale}>
              {LOCALE_NAMES[locale]}
            </SelectItem>
          ))}
        </SelectPopup>
      </Select>
    </SettingsSectionCard>
  );
}

function ThemeCard() {
  const t = useT();
  const { colorMode, setColorMode, colorTheme, setColorTheme } = useTheme();
  return (
    <SettingsSectionCard
      title={t("settings.theme")}
      description={t("settings.themeDescription")}
      headerActions={isFlexiblePalette(colorTheme) ? <ColorModeToggle mode={colorMode} onChange={setColorMode} /> : null}
    >
      <div
        role="listbox"
        aria-label={t("settings.colorTheme")}
        className="settings-palettes grid gap-3"
        style={{ gridTemplateColumns: "repeat(auto-fill, minmax(10.5rem, 1fr))" }}
      >
        {THEME_PALETTES.map((palette) => {
          const selected = palette.id === colorTheme;
          return (
            <button
              key={palette.id}
              type="button"
              aria-pressed={selected}
              data-palette={palette.id}
              className={mergeClassNames("chip-button", selected && "chip-button--selected")}
              onClick={() => setColorTheme(palette.id)}
            >
              <span
                aria-hidden
                className="chip-button__swatch"
                style={{ background: `linear-gradient(135deg, ${palette.preview.background} 70%, ${palette.preview.accent} 70%)` }}
              />
              <span className="chip-button__label">{palette.label}</span>
              <span className="chip-button__description">{palette.description}</span>
            </button>
          );
        })}
      </div>
    </SettingsSectionCard>
  );
}

function PreviewSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-2">
      <h4 className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">{title}</h4>
      {children}
    </section>
  );
}

function PreviewCard() {
  const [keep, setKeep] = useState(true);
  return (
    <SettingsSectionCard title="Preview" description="Sample controls as they appear in convert flows and settings.">
      <div className="flex flex-col gap-4">
        <PreviewSection title="Buttons">
          <div className="flex flex-wrap gap-2">
            <Button>Convert</Button>
            <Button variant="outline">Back</Button>
            <Button variant="secondary">Review</Button>
            <Button variant="ghost">Reset</Button>
            <Button variant="proceed">
              Next
              <ArrowRightIcon />
            </Button>
          </div>
        </PreviewSection>
        <Separator />
        <PreviewSection title="Badges">
          <div className="flex flex-wrap items-center gap-2 text-sm">
            <span className="text-muted-foreground">Formats</span>
            <Badge>MP3</Badge>
            <Badge variant="secondary">FLAC</Badge>
            <Badge variant="outline">WAV</Badge>
            <span className="ms-3 text-muted-foreground">Status</span>
            <Badge variant="success">Completed</Badge>
            <Badge variant="warning">Pending</Badge>
          </div>
        </PreviewSection>
        <Separator />
        <PreviewSection title="Notice">
          <Alert variant="info">
            <InfoIcon aria-hidden />
            <AlertTitle>Batch ready</AlertTitle>
            <AlertDescription>12 files will convert to your chosen output format.</AlertDescription>
          </Alert>
        </PreviewSection>
        <Separator />
        <PreviewSection title="Form controls">
          <Input readOnly value="My Album - 01 Track Title.flac" aria-label="Sample file name" />
          <CheckboxField
            variant="inline"
            checked={keep}
            onChange={(event) => setKeep(event.target.checked)}
            label="Keep existing metadata"
            tooltip="Copy tags from the source file when converting."
          />
        </PreviewSection>
        <Separator />
        <PreviewSection title="Progress">
          <Progress value={62} max={100}>
            <div className="flex items-center justify-between text-sm">
              <ProgressLabel>Encoding track 8 of 12</ProgressLabel>
              <ProgressValue />
            </div>
            <ProgressTrack>
              <ProgressIndicator />
            </ProgressTrack>
          </Progress>
        </PreviewSection>
      </div>
    </SettingsSectionCard>
  );
}

export function AppearanceSettings() {
  return (
    <>
      <LanguageCard />
      <ThemeCard />
      <PreviewCard />
    </>
  );
}
