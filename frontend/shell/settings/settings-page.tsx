// The settings page: General (suite-wide settings and contributed cards), Appearance (language, colour
// mode, palette and a sample of the controls), and one tab per module settings panel. Each card is a file
// of its own beside this one.
import { useEffect, useReducer, useRef, useState, type ComponentType, type CSSProperties } from "react";
import { mergeClassNames } from "../../kit/utils";
import { isProductAvailable } from "../../modules/product-toggles";
import { registeredModules, type ModuleManifest } from "../../modules/registry";
import { useT } from "../../services/i18n-provider";
import { BrandTitle } from "../../kit/page-components";
import { SettingsStore } from "../../services/settings-store";
import { ModulePanel } from "./module-panel";
import { moduleLabel } from "./module-names";
import { GeneralSettingsPanel } from "./general-panel";
import { AppearanceSettings } from "./appearance-panel";

export const SETTINGS_TAB_KEY = "vorn-suite.settings.active-module.v1";

export const GENERAL_TAB = "__general__";

export const APPEARANCE_TAB = "__appearance__";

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
