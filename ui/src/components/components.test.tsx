import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useDelayedFlag } from "../hooks/useDelayedFlag";
import { DialogFrame, DIALOG_CLOSE_FALLBACK_MS } from "./DialogFrame";
import { DropdownMenu, place_menu } from "./DropdownMenu";
import { place_tooltip, Tooltip, TOOLTIP_DELAY_MS } from "./Tooltip";
import { Switch } from "./Switch";

const viewport = { width: 1000, height: 800 };
const tip = { width: 120, height: 24 };

describe("tooltip placement", () => {
  it.each([
    ["above a button in the middle", { left: 500, top: 400, width: 32, height: 32 }, { left: 456, top: 370, side: "above" }],
    ["below a button at the very top", { left: 500, top: 4, width: 32, height: 32 }, { left: 456, top: 42, side: "below" }],
    ["pulled in 8 px from the right edge", { left: 980, top: 400, width: 20, height: 20 }, { left: 872, top: 370, side: "above" }],
    ["pulled in 8 px from the left edge", { left: 0, top: 400, width: 20, height: 20 }, { left: 8, top: 370, side: "above" }],
  ])("%s", (_name, anchor, expected) => {
    expect(place_tooltip(anchor, tip, viewport)).toEqual(expected);
  });
});

describe("tooltip", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("shows 400 ms after the pointer enters and goes at once when it leaves; never for an empty label", () => {
    render(
      <>
        <Tooltip label="Switch artwork">
          <button type="button">a</button>
        </Tooltip>
        <Tooltip label="">
          <button type="button">b</button>
        </Tooltip>
      </>,
    );
    const [a, b] = screen.getAllByRole("button");
    fireEvent.pointerEnter(a.parentElement!);
    fireEvent.pointerEnter(b.parentElement!);
    act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getAllByRole("tooltip").map((t) => t.textContent)).toEqual(["Switch artwork"]);
    fireEvent.pointerLeave(a.parentElement!);
    expect(screen.getByRole("tooltip").getAttribute("data-visible")).toBe("false");
    act(() => vi.advanceTimersByTime(160));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});

describe("dialog frame", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("Escape closes it once, even when the fade's end is never reported", () => {
    const onClose = vi.fn();
    render(<DialogFrame title="Switch artwork" onClose={onClose} footer={(close) => <button onClick={close}>Done</button>} />);
    expect(screen.getByRole("dialog", { name: "Switch artwork" })).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.click(screen.getByText("Done"));
    act(() => vi.advanceTimersByTime(DIALOG_CLOSE_FALLBACK_MS - 1));
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(2000));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closes on a press on the scrim but not inside the panel; Escape closes only the dialog on top", () => {
    const outer = vi.fn();
    const inner = vi.fn();
    render(
      <>
        <DialogFrame title="Outer" onClose={outer} />
        <DialogFrame title="Inner" onClose={inner} />
      </>,
    );
    fireEvent.pointerDown(screen.getByRole("dialog", { name: "Inner" }));
    fireEvent.keyDown(document, { key: "Escape" });
    act(() => vi.advanceTimersByTime(DIALOG_CLOSE_FALLBACK_MS));
    expect(inner).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
    fireEvent.pointerDown(screen.getByRole("dialog", { name: "Outer" }).parentElement!);
    act(() => vi.advanceTimersByTime(DIALOG_CLOSE_FALLBACK_MS));
    expect(outer).toHaveBeenCalledTimes(1);
  });
});

describe("drop-down menu", () => {
  it.each([
    ["left", false, { top: 44, left: 900, minWidth: 200 }],
    ["right", false, { top: 44, right: 10, minWidth: 200 }],
    ["left", true, { top: 44, left: 900, minWidth: 90 }],
  ] as const)("placement %s (full width %s)", (align, full, expected) => {
    expect(place_menu({ left: 900, right: 990, bottom: 40, width: 90 }, 1000, align, 200, full)).toEqual(expected);
  });

  function Menu({ force }: { force: boolean }) {
    const [chosen, setChosen] = useState("");
    return (
      <>
        <span data-testid="outside">{chosen}</span>
        <DropdownMenu
          forceOpen={force}
          trigger={(open) => (open ? "close" : "open")}
          items={[
            { id: "a", label: "Alpha", selected: true, onSelect: () => setChosen("a") },
            { id: "b", label: "Beta", disabled: true, onSelect: () => setChosen("b") },
          ]}
        />
      </>
    );
  }

  it("a menu held open stays open after a press outside and closes when that ends", () => {
    const view = render(<Menu force />);
    const trigger = screen.getByRole("button", { name: "close" });
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    fireEvent.pointerDown(screen.getByTestId("outside"));
    expect(screen.getByRole("menu")).toBeTruthy();
    view.rerender(<Menu force={false} />);
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
  });

  it("opens on the trigger, closes on an outside press, on Escape and after a choice", () => {
    render(<Menu force={false} />);
    const trigger = screen.getByRole("button", { name: "open" });
    fireEvent.click(trigger);
    expect(trigger.getAttribute("aria-controls")).toBe(screen.getByRole("menu").id);
    fireEvent.pointerDown(screen.getByTestId("outside"));
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(trigger);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(trigger);
    const items = screen.getAllByRole("menuitem");
    expect(items[0].textContent).toContain("✓");
    expect((items[1] as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(items[0]);
    expect(screen.getByTestId("outside").textContent).toBe("a");
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
  });
});

describe("switch", () => {
  it("is a switch that reports whether it is on, labelled by its tooltip text", () => {
    render(<Switch active label="Show every line" />);
    const control = screen.getByRole("switch", { name: "Show every line" });
    expect(control.getAttribute("aria-checked")).toBe("true");
  });
});

describe("useDelayedFlag", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("turns true only after the flag held for the delay, and false at once", () => {
    const hook = renderHook(({ flag }) => useDelayedFlag(flag), { initialProps: { flag: true } });
    act(() => vi.advanceTimersByTime(179));
    expect(hook.result.current).toBe(false);
    act(() => vi.advanceTimersByTime(1));
    expect(hook.result.current).toBe(true);
    hook.rerender({ flag: false });
    expect(hook.result.current).toBe(false);
    hook.rerender({ flag: true });
    act(() => vi.advanceTimersByTime(100));
    hook.rerender({ flag: false });
    hook.rerender({ flag: true });
    act(() => vi.advanceTimersByTime(100));
    expect(hook.result.current).toBe(false);
  });
});
