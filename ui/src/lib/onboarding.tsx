import { useMemo, useState, type ReactNode } from "react";
import { make_context } from "./context";
import { read_text, STORAGE_KEYS, write_text } from "./storage";

interface OnboardingValue {
  active: boolean;
  finish: () => void;
  restart: () => void;
}

const [OnboardingContext, useOnboarding] = make_context<OnboardingValue>(
  "useOnboarding must be used within an OnboardingProvider",
);
export { useOnboarding };

function storage_usable(): boolean {
  try {
    const probe = "pentimo:storage-probe";
    window.localStorage.setItem(probe, "1");
    window.localStorage.removeItem(probe);
    return true;
  } catch {
    return false;
  }
}

/** The welcome shows on a first start only: nothing finished, no name given, storage that works. */
export function should_show_welcome(): boolean {
  if (!storage_usable()) return false;
  if (read_text(STORAGE_KEYS.onboardingCompleted) === "true") return false;
  if (read_text(STORAGE_KEYS.tourCompleted) === "true") return false;
  return (read_text(STORAGE_KEYS.authorName) ?? "").trim() === "";
}

export function OnboardingProvider({ children }: { children: ReactNode }) {
  const [active, setActive] = useState(should_show_welcome);
  const value = useMemo<OnboardingValue>(
    () => ({
      active,
      finish: () => {
        write_text(STORAGE_KEYS.onboardingCompleted, "true");
        setActive(false);
      },
      restart: () => setActive(true),
    }),
    [active],
  );
  return <OnboardingContext.Provider value={value}>{children}</OnboardingContext.Provider>;
}
