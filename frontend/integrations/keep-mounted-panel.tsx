// A panel that mounts its children the first time it is active and keeps them mounted from then on,
// hidden, hidden from assistive technology and inert while it is not active.
import { useState, type ReactNode } from "react";

export interface KeepMountedPanelProps {
  active: boolean;
  className?: string;
  children?: ReactNode;
}

export function KeepMountedPanel({ active, className, children }: KeepMountedPanelProps) {
  const [visited, setVisited] = useState(active);
  if (active && !visited) setVisited(true);
  if (!visited && !active) return null;
  return (
    <div className={className} hidden={!active} aria-hidden={active ? undefined : true} inert={active ? undefined : true}>
      {children}
    </div>
  );
}
