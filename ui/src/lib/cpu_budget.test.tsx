import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { install_bridge } from "../test/fake_bridge";
import { CpuBudgetProvider, useCpuBudget } from "./cpu_budget";
import { STORAGE_KEYS } from "./storage";

let setBudget: (p: number) => void = () => {};
function Grab() {
  setBudget = useCpuBudget().setBudget;
  return null;
}

describe("CpuBudgetProvider", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends the budget 250 ms after start, and only the last of a quick series", async () => {
    const fake = install_bridge();
    window.localStorage.setItem(STORAGE_KEYS.cpuBudget, "60");
    render(
      <CpuBudgetProvider>
        <Grab />
      </CpuBudgetProvider>,
    );
    await act(async () => vi.advanceTimersByTime(249));
    expect(fake.calls).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(fake.calls).toEqual([{ command: "set_cpu_budget", args: { percent: 75 } }]);

    act(() => setBudget(50));
    await act(async () => vi.advanceTimersByTime(100));
    act(() => setBudget(100));
    await act(async () => vi.advanceTimersByTime(249));
    expect(fake.calls).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(fake.calls.slice(1)).toEqual([{ command: "set_cpu_budget", args: { percent: 100 } }]);
    expect(window.localStorage.getItem(STORAGE_KEYS.cpuBudget)).toBe("100");
  });

  it("ignores a failing command and keeps the stored value", async () => {
    install_bridge(() => {
      throw "task 3 was cancelled";
    });
    render(
      <CpuBudgetProvider>
        <Grab />
      </CpuBudgetProvider>,
    );
    act(() => setBudget(50));
    await act(async () => vi.advanceTimersByTime(300));
    expect(window.localStorage.getItem(STORAGE_KEYS.cpuBudget)).toBe("50");
  });

  it("sends nothing outside the desktop shell", async () => {
    render(
      <CpuBudgetProvider>
        <Grab />
      </CpuBudgetProvider>,
    );
    await act(async () => vi.advanceTimersByTime(1000));
    expect(window.localStorage.getItem(STORAGE_KEYS.cpuBudget)).toBe("75");
  });
});
