// The application shell's own analytics: the session events once per page, a page view and the module
// opened on each route change, and the consent change. Everything goes through captureAnalyticsEvent
// with the current activity, so nothing is sent while analytics is not active.
import { useEffect, useRef } from "react";
import { captureAnalyticsEvent, consumeFirstRunFlag, moduleIdForRoute, useAnalyticsSettings } from "../sidecar/analytics";
import { durationBucket } from "../sidecar/analytics-scrub";

let sessionEventsSent = false;

/** Forgets that the session events were sent, as a new page would (tests only). */
export function resetShellAnalyticsForTests(): void {
  sessionEventsSent = false;
}

export function useShellAnalytics(route: string, enabledModuleCount: number): void {
  const { isActive } = useAnalyticsSettings();
  const launchTime = useRef(Date.now());
  const lastModule = useRef<string | null>(null);
  const wasActive = useRef<boolean | null>(null);

  useEffect(() => {
    const activity = { isActive };
    const before = wasActive.current;
    wasActive.current = isActive;
    if (!isActive) {
      lastModule.current = null;
      return;
    }
    if (!sessionEventsSent) {
      sessionEventsSent = true;
      captureAnalyticsEvent("app.session_started", { initial_route: route, first_run: consumeFirstRunFlag() }, activity);
      captureAnalyticsEvent(
        "app.ready",
        { initial_route: route, enabled_module_count: enabledModuleCount, startup_duration_bucket: durationBucket(Date.now() - launchTime.current) },
        activity,
      );
    }
    // Turned on after the first render (never at the first render itself).
    if (before === false) captureAnalyticsEvent("analytics.consent_changed", { enabled: true, source: "consent_or_settings" }, activity);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the session events read the route at that moment only
  }, [isActive]);

  useEffect(() => {
    if (!isActive) return;
    const activity = { isActive };
    captureAnalyticsEvent("$pageview", { $current_url: `vorn-app:${route}` }, activity);
    const moduleId = moduleIdForRoute(route);
    if (moduleId && moduleId !== lastModule.current) {
      lastModule.current = moduleId;
      captureAnalyticsEvent("app.module_opened", { module_id: moduleId, route_path: route }, activity);
    }
  }, [route, isActive]);
}
