// ShellErrorBoundary: catches a render error below it, reports it once, and shows a fallback with a
// way back (try again, or go home) while the rest of the page keeps working.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button } from "../kit/button";
import { useT } from "../services/i18n-provider";
import { ERROR_BOUNDARY_SOURCE, reportAnalyticsExceptionOnce } from "../analytics/analytics";

export interface ShellErrorBoundaryProps {
  routePath?: string;
  fallback?: ReactNode;
  onReset?: () => void;
  children?: ReactNode;
}

interface State {
  error: unknown;
}

const NONE: State = { error: undefined };

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return "";
}

function currentPath(): string | null {
  try {
    return window.location.pathname || null;
  } catch {
    return null;
  }
}

function DefaultFallback({ message, onTryAgain, onGoHome }: { message: string; onTryAgain: () => void; onGoHome: () => void }) {
  const t = useT();
  return (
    <div role="alert" className="shell-error-boundary">
      <div className="shell-error-boundary-card">
        <h2 className="shell-error-boundary__title">{t("error.title")}</h2>
        <p className="shell-error-boundary__body">{t("error.body")}</p>
        {message ? <pre className="shell-error-boundary__message">{message}</pre> : null}
        <div className="shell-error-boundary__actions">
          <Button onClick={onTryAgain}>{t("common.tryAgain")}</Button>
          <Button variant="outline" onClick={onGoHome}>
            {t("common.goHome")}
          </Button>
        </div>
      </div>
    </div>
  );
}

export class ShellErrorBoundary extends Component<ShellErrorBoundaryProps, State> {
  state: State = NONE;

  static getDerivedStateFromError(error: unknown): State {
    // A thrown undefined still counts as a caught error.
    return { error: error === undefined ? new Error("") : error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    reportAnalyticsExceptionOnce(error, {
      source: ERROR_BOUNDARY_SOURCE,
      route_path: this.props.routePath || currentPath() || "unknown",
      ...(info.componentStack ? { componentStack: info.componentStack } : {}),
    });
  }

  #recover = (goHome: boolean) => {
    this.setState(NONE);
    if (goHome) {
      try {
        window.history.pushState(null, "", "/");
        window.dispatchEvent(new PopStateEvent("popstate"));
      } catch {
        // The shell stays where it is; the boundary has recovered either way.
      }
    }
    this.props.onReset?.();
  };

  render(): ReactNode {
    if (this.state.error === undefined) return this.props.children;
    if (this.props.fallback !== undefined) return this.props.fallback;
    return <DefaultFallback message={messageOf(this.state.error)} onTryAgain={() => this.#recover(false)} onGoHome={() => this.#recover(true)} />;
  }
}
