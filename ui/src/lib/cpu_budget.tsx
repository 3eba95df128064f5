import { useEffect, useMemo, type ReactNode } from "react";
import { is_desktop_shell } from "./bridge";
import { invoke } from "./client";
import { make_context } from "./context";
import { read_text, STORAGE_KEYS, write_text } from "./storage";
import { useStoredState } from "./stored_state";

export const CPU_BUDGET_PRESETS = [
  {
    percent: 50,
    label: "Gentle",
    hint: "Uses at most half your processor, so Krita stays responsive while versions save in the background.",
  },
  {
    percent: 75,
    label: "Balanced",
    hint: "Recommended. Uses most of your processor but leaves some free for Krita and other apps.",
  },
  {
    percent: 100,
    label: "Full speed",
    hint: "Uses your whole processor. Versions save fastest, but Krita and other apps may lag while it runs.",
  },
] as const;

export const DEFAULT_CPU_BUDGET = 75;
/** A quick series of changes sends only its last value. */
export const CPU_BUDGET_DEBOUNCE_MS = 250;

/** A preset percent, or the default for anything else. */
export function cpu_budget_value(value: unknown): number {
  const n = typeof value === "string" && value.trim() !== "" ? Number(value) : value;
  return CPU_BUDGET_PRESETS.some((p) => p.percent === n) ? (n as number) : DEFAULT_CPU_BUDGET;
}

interface CpuBudgetValue {
  budget: number;
  setBudget: (percent: number) => void;
}

const [CpuBudgetContext, useCpuBudget] = make_context<CpuBudgetValue>("useCpuBudget must be used within a CpuBudgetProvider");
export { useCpuBudget };

export function CpuBudgetProvider({ children }: { children: ReactNode }) {
  const [budget, setBudgetState] = useStoredState(
    () => cpu_budget_value(read_text(STORAGE_KEYS.cpuBudget)),
    (percent) => write_text(STORAGE_KEYS.cpuBudget, String(percent)),
  );
  useEffect(() => {
    if (!is_desktop_shell()) return;
    const timer = window.setTimeout(() => {
      invoke("set_cpu_budget", { percent: budget }).catch(() => {
        // The core keeps its budget; the stored choice stays and is sent again next start.
      });
    }, CPU_BUDGET_DEBOUNCE_MS);
    return () => window.clearTimeout(timer);
  }, [budget]);
  const value = useMemo(() => ({ budget, setBudget: (p: number) => setBudgetState(cpu_budget_value(p)) }), [budget]);
  return <CpuBudgetContext.Provider value={value}>{children}</CpuBudgetContext.Provider>;
}
