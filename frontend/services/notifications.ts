// Notification bus: short messages for the user, published from anywhere and shown by the toast stack.

export type NotificationLevel = "info" | "warning" | "error";

export interface ShellNotification {
  level: NotificationLevel;
  source: string;
  message: string;
  detail?: string;
  /** Time of publication in ms since the epoch; also the notification's identity for dismissal. */
  receivedAt: number;
}

export type NotificationInput = Omit<ShellNotification, "receivedAt">;
type Listener = (notification: ShellNotification) => void;

const listeners = new Set<Listener>();
let lastStamp = 0;

/**
 * Stamps a copy with `receivedAt` and hands it to every listener, synchronously, in subscription order.
 * Two notifications published within the same millisecond get distinct stamps (the later one is moved
 * on by a millisecond), so dismissing one never dismisses the other.
 */
export function publishNotification(input: NotificationInput): void {
  const now = Date.now();
  lastStamp = now > lastStamp ? now : lastStamp + 1;
  const notification: ShellNotification = { ...input, receivedAt: lastStamp };
  for (const listener of [...listeners]) {
    try {
      listener(notification);
    } catch (error) {
      console.warn("[notifications] listener threw", error);
    }
  }
}

export function subscribeNotifications(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
