import { useSyncExternalStore } from "react";

/**
 * A value kept above the screens, for a dialog that must outlive the screen it was opened from:
 * a screen is replaced (with its title bar) when the current artwork changes.
 */
export function host_store<T>() {
  let value: T | null = null;
  const listeners = new Set<() => void>();
  const subscribe = (listener: () => void) => {
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  };
  return {
    set(next: T | null) {
      value = next;
      for (const listener of listeners) listener();
    },
    use(): T | null {
      return useSyncExternalStore(subscribe, () => value);
    },
  };
}
