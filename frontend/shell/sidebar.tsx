// The sidebar: the brand mark, the enabled modules and their routes, the player, jobs and Watchdog
// entries, the colour-mode switch and settings. Expanded it is a panel; collapsed it is an icon rail
// that shows the full panel over the content (a peek) while the pointer or the focus is on it.
import { ConvertModeToggle, useOptionalConvertModeSidebarSlot } from "../wizard/mode";
import {
  ChevronDownIcon,
  ChevronRightIcon,
  EyeIcon,
  ListTodoIcon,
  MoonIcon,
  PanelLeftCloseIcon,
  PanelLeftOpenIcon,
  PinIcon,
  PlayCircleIcon,
  SettingsIcon,
  SunIcon,
} from "lucide-react";
import { useEffect, useMemo, useRef, useState, type CSSProperties, type ComponentType, type FocusEvent } from "react";
import { registeredModules, type ModuleManifest, type SuiteProfile } from "../modules/registry";
import { mergeClassNames, toggledMember } from "../kit/utils";
import type { TranslationKey } from "../services/i18n";
import { useT } from "../services/i18n-provider";
import { BrandTitle } from "../kit/page-components";
import {
  PEEK_DURATION_MS,
  PeekController,
  entryHasDot,
  isEntryActive,
  isInModule,
  moduleHasDot,
  visibleRoutes,
  withPathGroup,
  type PeekState,
} from "./sidebar-rules";
import { isFlexiblePalette } from "./theme";
import { useTheme } from "./theme-provider";
import { BRAND_MARK_URL } from "./window-chrome";

/** Each module route's label translation, from the modules' manifests. */
const ROUTE_LABEL_KEYS: ReadonlyMap<string, TranslationKey> = new Map(
  registeredModules.flatMap((m) => m.routes.flatMap((r) => (r.labelKey ? [[r.path, r.labelKey] as const] : []))),
);


export interface AppSidebarProps {
  profile: SuiteProfile;
  activePath: string;
  isCollapsed: boolean;
  onNavigate: (path: string) => void;
  onToggleCollapsed: () => void;
  onOpenSettings: () => void;
  onOpenLauncher?: () => void;
  showWatchdog: boolean;
  activeJobRoutes: ReadonlySet<string>;
}

type Icon = ComponentType<{ className?: string; "aria-hidden"?: boolean }>;

function useLabels() {
  const t = useT();
  return {
    t,
    route: (path: string, fallback: string) => {
      const key = ROUTE_LABEL_KEYS.get(path);
      return key ? t(key) : fallback;
    },
    module: (module: ModuleManifest) => t(module.nameKey),
  };
}

function JobDot() {
  const t = useT();
  return <span role="status" aria-label={t("nav.jobInProgress")} className="app-nav-badge" />;
}

interface EntryProps {
  label: string;
  icon: Icon;
  active: boolean;
  dot: boolean;
  onClick: () => void;
  accent?: string;
  child?: boolean;
  rail?: boolean;
}

function NavEntry({ label, icon: IconComponent, active, dot, onClick, accent, child, rail }: EntryProps) {
  return (
    <button
      type="button"
      className={mergeClassNames("app-nav-entry", child && "app-nav-entry--child", rail && "app-nav-entry--rail")}
      aria-label={label}
      title={label}
      aria-current={active ? "page" : undefined}
      data-active={active ? "" : undefined}
      style={accent ? ({ "--module-accent": accent } as CSSProperties) : undefined}
      onClick={onClick}
    >
      <IconComponent className="app-nav-entry__icon" aria-hidden={true} />
      {rail ? null : <span className="app-nav-entry__label">{label}</span>}
      {dot ? <JobDot /> : null}
    </button>
  );
}

function BrandMark() {
  return <span className="app-brand-mark" aria-hidden="true" style={{ "--app-brand-mark-url": `url("${BRAND_MARK_URL}")` } as CSSProperties} />;
}

function ColorModeButton({ rail }: { rail?: boolean }) {
  const { t } = useLabels();
  const { colorTheme, theme, setTheme } = useTheme();
  if (!isFlexiblePalette(colorTheme)) return null;
  const mode = theme === "light" ? t("common.lightMode") : t("common.darkMode");
  const next = theme === "light" ? t("common.darkMode") : t("common.lightMode");
  const ModeIcon = theme === "light" ? SunIcon : MoonIcon;
  return (
    <button
      type="button"
      className={mergeClassNames("app-nav-entry app-nav-entry--quiet", rail && "app-nav-entry--rail")}
      aria-label={t("nav.themeClickToChange", { mode })}
      title={t("nav.themeClickFor", { mode, next })}
      onClick={() => setTheme(theme === "light" ? "dark" : "light")}
    >
      <ModeIcon className="app-nav-entry__icon" aria-hidden={true} />
      {rail ? null : <span className="app-nav-entry__label">{mode}</span>}
    </button>
  );
}

function ShellEntries({ props, rail }: { props: AppSidebarProps; rail?: boolean }) {
  const { t } = useLabels();
  const { activePath, onNavigate, showWatchdog, activeJobRoutes } = props;
  return (
    <>
      <NavEntry rail={rail} label={t("nav.player")} icon={PlayCircleIcon} active={activePath === "/player"} dot={false} onClick={() => onNavigate("/player")} />
      <NavEntry rail={rail} label={t("nav.jobs")} icon={ListTodoIcon} active={activePath === "/jobs"} dot={activeJobRoutes.size > 0} onClick={() => onNavigate("/jobs")} />
      {showWatchdog ? (
        <NavEntry rail={rail} label={t("nav.watchdog")} icon={EyeIcon} active={activePath === "/watchdog"} dot={activeJobRoutes.has("/watchdog")} onClick={() => onNavigate("/watchdog")} />
      ) : null}
    </>
  );
}

function RouteEntries({ module, props, child, rail }: { module: ModuleManifest; props: AppSidebarProps; child?: boolean; rail?: boolean }) {
  const labels = useLabels();
  return (
    <>
      {visibleRoutes(module).map((route) => (
        <NavEntry
          key={route.path}
          rail={rail}
          child={child}
          label={labels.route(route.path, route.label)}
          icon={route.icon as Icon}
          active={isEntryActive(route, props.activePath)}
          dot={entryHasDot(route, props.activeJobRoutes)}
          accent={module.accentColor}
          onClick={() => props.onNavigate(route.path)}
        />
      ))}
    </>
  );
}

function ModuleGroups({ props }: { props: AppSidebarProps }) {
  const labels = useLabels();
  const modules = props.profile.modules;
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => withPathGroup(new Set(), modules, props.activePath));
  useEffect(() => setExpanded((current) => withPathGroup(current, modules, props.activePath)), [modules, props.activePath]);
  const toggle = (id: string) => setExpanded((current) => toggledMember(current, id));
  return (
    <>
      {modules.map((module) => {
        const open = expanded.has(module.id);
        const name = labels.module(module);
        const ModuleIcon = module.icon as Icon;
        const Chevron = open ? ChevronDownIcon : ChevronRightIcon;
        const groupId = `app-nav-group-${module.id}`;
        return (
          <div key={module.id} className="app-nav-group" style={{ "--module-accent": module.accentColor } as CSSProperties}>
            <button
              type="button"
              className="app-nav-group__header"
              aria-label={labels.t("nav.moduleAria", { name })}
              title={labels.t("nav.groupTitle", { action: open ? labels.t("common.collapse") : labels.t("common.expand"), name })}
              aria-expanded={open}
              aria-controls={open ? groupId : undefined}
              data-in-module={isInModule(module, props.activePath) ? "" : undefined}
              onClick={() => toggle(module.id)}
            >
              <Chevron className="app-nav-group__chevron" aria-hidden={true} />
              <ModuleIcon className="app-nav-entry__icon" aria-hidden={true} />
              <span className="app-nav-entry__label">{name}</span>
              {!open && moduleHasDot(module, props.activeJobRoutes) ? <JobDot /> : null}
            </button>
            {open ? (
              <div id={groupId} className="app-nav-group__routes">
                <RouteEntries module={module} props={props} child />
              </div>
            ) : null}
          </div>
        );
      })}
    </>
  );
}

function SidebarBrand({ props, rail }: { props: AppSidebarProps; rail?: boolean }) {
  const { t } = useLabels();
  const name = props.profile.productName;
  const content = (
    <>
      <BrandMark />
      {rail ? null : <BrandTitle className="app-sidebar__product">{name}</BrandTitle>}
    </>
  );
  if (!props.onOpenLauncher) return <div className={mergeClassNames("app-sidebar__brand", rail && "app-sidebar__brand--rail")}>{content}</div>;
  const active = props.activePath === "/";
  return (
    <button
      type="button"
      className={mergeClassNames("app-sidebar__brand", rail && "app-sidebar__brand--rail")}
      // Where the product name shows, the button's name holds it too, so it can be called by what it shows.
      aria-label={rail ? t("nav.home") : `${name}, ${t("nav.home")}`}
      title={name}
      aria-current={active ? "page" : undefined}
      data-active={active ? "" : undefined}
      onClick={props.onOpenLauncher}
    >
      {content}
    </button>
  );
}

interface PanelProps {
  props: AppSidebarProps;
  form: "expanded" | "peek";
  onToggle: () => void;
  className?: string;
  hidden?: boolean;
}

function SidebarPanel({ props, form, onToggle, className, hidden }: PanelProps) {
  const { t } = useLabels();
  const modules = props.profile.modules;
  const settingsActive = props.activePath === "/settings";
  return (
    <aside
      className={mergeClassNames("app-sidebar", className)}
      data-form={form}
      aria-hidden={hidden ? true : undefined}
      inert={hidden ? true : undefined}
    >
      <SidebarBrand props={props} />
      <nav className="app-sidebar__nav" aria-label={t("nav.main")}>
        {modules.length === 1 ? <RouteEntries module={modules[0]} props={props} /> : <ModuleGroups props={props} />}
        <div className="app-sidebar__divider" role="separator" />
        <ShellEntries props={props} />
      </nav>
      <ConvertModeSlot />
      <div className="app-sidebar__controls">
        <button type="button" className="app-nav-entry app-nav-entry--quiet" onClick={onToggle}>
          {form === "expanded" ? <PanelLeftCloseIcon className="app-nav-entry__icon" aria-hidden={true} /> : <PinIcon className="app-nav-entry__icon" aria-hidden={true} />}
          <span className="app-nav-entry__label">{form === "expanded" ? t("nav.keepCollapsed") : t("nav.keepOpen")}</span>
        </button>
      </div>
      <div className="app-sidebar__footer">
        <ColorModeButton />
        <NavEntry label={t("nav.settings")} icon={SettingsIcon} active={settingsActive} dot={false} onClick={props.onOpenSettings} />
      </div>
    </aside>
  );
}

function SidebarRail({ props, onExpand }: { props: AppSidebarProps; onExpand: () => void }) {
  const labels = useLabels();
  const { t } = labels;
  const modules = props.profile.modules;
  return (
    <aside className="app-sidebar app-sidebar--rail" data-form="rail">
      <SidebarBrand props={props} rail />
      <nav className="app-sidebar__nav" aria-label={t("nav.main")}>
        {modules.length === 1 ? (
          <RouteEntries module={modules[0]} props={props} rail />
        ) : (
          modules.map((module) => (
            <NavEntry
              key={module.id}
              rail
              label={labels.module(module)}
              icon={module.icon as Icon}
              active={isInModule(module, props.activePath)}
              dot={moduleHasDot(module, props.activeJobRoutes)}
              accent={module.accentColor}
              onClick={() => props.onNavigate(module.defaultRoute)}
            />
          ))
        )}
        <div className="app-sidebar__divider" role="separator" />
        <ShellEntries props={props} rail />
      </nav>
      <ConvertModeSlot rail />
      <div className="app-sidebar__footer">
        <NavEntry rail label={t("nav.keepOpen")} icon={PanelLeftOpenIcon} active={false} dot={false} onClick={onExpand} />
        <ColorModeButton rail />
        <NavEntry rail label={t("nav.settings")} icon={SettingsIcon} active={props.activePath === "/settings"} dot={false} onClick={props.onOpenSettings} />
      </div>
    </aside>
  );
}

/** The convert mode switch of the wizard screen on show (it registers the slot); nothing otherwise. */
function ConvertModeSlot({ rail = false }: { rail?: boolean }) {
  const slot = useOptionalConvertModeSidebarSlot();
  if (!slot) return null;
  return (
    <div className="app-sidebar__mode">
      <ConvertModeToggle
        mode={slot.mode}
        onChange={slot.onChange}
        compact={rail}
        className={mergeClassNames("mode-toggle-bar--sidebar", rail && "mode-toggle-bar--sidebar-rail")}
      />
    </div>
  );
}

const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

function useReducedMotion(): boolean {
  const query = () => (typeof window.matchMedia === "function" ? window.matchMedia(REDUCED_MOTION) : null);
  const [reduced, setReduced] = useState(() => query()?.matches === true);
  useEffect(() => {
    const list = query();
    if (!list) return;
    const onChange = () => setReduced(list.matches);
    list.addEventListener?.("change", onChange);
    return () => list.removeEventListener?.("change", onChange);
  }, []);
  return reduced;
}

export function AppSidebar(props: AppSidebarProps) {
  const [peek, setPeek] = useState<PeekState>("hidden");
  // One controller for the sidebar's life, so the suppression set by a collapse reaches the rail.
  const controller = useMemo(() => new PeekController(setPeek), []);
  const reduced = useReducedMotion();
  controller.reducedMotion = reduced;
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => () => controller.reset(), [controller]);

  if (!props.isCollapsed) {
    const collapse = () => {
      controller.suppress();
      props.onToggleCollapsed();
    };
    return <SidebarPanel props={props} form="expanded" onToggle={collapse} />;
  }
  const expand = () => {
    controller.reset();
    props.onToggleCollapsed();
  };
  return (
    <div
      ref={host}
      className="app-sidebar-host"
      data-peek={peek}
      style={{ "--sidebar-peek-duration": `${reduced ? 0 : PEEK_DURATION_MS}ms` } as CSSProperties}
      onPointerEnter={() => controller.enter()}
      onPointerLeave={() => controller.leave()}
      onFocus={() => controller.enter()}
      onBlur={(event: FocusEvent) => {
        const next = event.relatedTarget;
        if (!(next instanceof Node) || !host.current?.contains(next)) controller.leave();
      }}
    >
      <SidebarRail props={props} onExpand={expand} />
      <SidebarPanel props={props} form="peek" className="app-sidebar--peek" hidden={peek === "hidden"} onToggle={expand} />
    </div>
  );
}
