import { act, fireEvent, render, screen } from "@testing-library/react";
import { useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEYS } from "../../lib/storage";
import { TourProvider, useTour, type TourStep } from "../../lib/tour";
import TourOverlay from "./TourOverlay";

// Three steps; the page under them carries elements for the first and the last only.
const STEPS: TourStep[] = [
  { tourId: "first", title: "First", body: "The first place.", view: "changes" },
  { tourId: "gone", title: "Gone", body: "Nothing carries this id." },
  { tourId: "last", title: "Last", body: "The last place." },
];

function Page({ onView }: { onView: (view: string) => void }) {
  const tour = useTour();
  useEffect(() => tour.restart(), []);
  return (
    <>
      <button data-tour-id="first">first</button>
      <button data-tour-id="last">last</button>
      {tour.active && <TourOverlay onView={onView} />}
    </>
  );
}

const title = () => document.querySelector(".tour-card-title")?.textContent ?? null;
const count = () => document.querySelector(".tour-card-count")?.textContent ?? null;
const frames = (ms: number) => act(async () => vi.advanceTimersByTime(ms));

describe("the tour overlay", () => {
  let onView: ReturnType<typeof vi.fn<(view: string) => void>>;
  beforeEach(async () => {
    vi.useFakeTimers();
    // jsdom lays nothing out: every element with a tour id gets a box.
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const r = this.hasAttribute("data-tour-id") ? { left: 200, top: 100, width: 80, height: 30 } : { left: 0, top: 0, width: 0, height: 0 };
      return { ...r, right: r.left + r.width, bottom: r.top + r.height, x: r.left, y: r.top, toJSON: () => r } as DOMRect;
    });
    onView = vi.fn<(view: string) => void>();
    render(
      <TourProvider steps={STEPS}>
        <Page onView={onView} />
      </TourProvider>,
    );
    await frames(20);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("shows the step's card under its element, after switching to the step's view", () => {
    expect(onView).toHaveBeenCalledWith("changes");
    expect(title()).toBe("First");
    expect(screen.getByText("The first place.")).toBeTruthy();
    expect(count()).toBe("Step 1 of 3");
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
    const card = document.querySelector<HTMLElement>(".tour-card")!;
    expect([card.style.left, card.style.top]).toEqual(["200px", "142px"]);
    const hole = document.querySelector<HTMLElement>(".tour-hole")!;
    expect([hole.style.left, hole.style.top, hole.style.width, hole.style.height]).toEqual(["194px", "94px", "92px", "42px"]);
  });

  it("passes over a missing element after 400 ms in the direction of travel", async () => {
    fireEvent.keyDown(window, { key: "ArrowRight" });
    await frames(20);
    expect(title()).toBeNull();
    await frames(360);
    expect(title()).toBeNull();
    await frames(40);
    expect(title()).toBe("Last");
    expect(count()).toBe("Step 3 of 3");
    expect(screen.getByRole("button", { name: "Done" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    await frames(420);
    expect(title()).toBe("First");
  });

  it("walks with the arrow keys and cancels their default action", async () => {
    const right = new KeyboardEvent("keydown", { key: "ArrowRight", cancelable: true });
    act(() => void window.dispatchEvent(right));
    expect(right.defaultPrevented).toBe(true);
    await frames(420);
    expect(title()).toBe("Last");
    const left = new KeyboardEvent("keydown", { key: "ArrowLeft", cancelable: true });
    act(() => void window.dispatchEvent(left));
    expect(left.defaultPrevented).toBe(true);
    await frames(420);
    expect(title()).toBe("First");
    const other = new KeyboardEvent("keydown", { key: "ArrowDown", cancelable: true });
    act(() => void window.dispatchEvent(other));
    expect(other.defaultPrevented).toBe(false);
  });

  it("skips only when Skip is held for 300 ms", async () => {
    const skip = screen.getByRole("button", { name: "Skip" });
    fireEvent.pointerDown(skip);
    await frames(200);
    fireEvent.pointerUp(skip);
    await frames(400);
    expect(title()).toBe("First");
    expect(skip.getAttribute("data-holding")).toBeNull();

    fireEvent.pointerDown(skip);
    await frames(250);
    fireEvent.pointerLeave(skip);
    await frames(400);
    expect(title()).toBe("First");

    fireEvent.pointerDown(skip);
    expect(skip.getAttribute("data-holding")).toBe("true");
    await frames(299);
    expect(window.localStorage.getItem(STORAGE_KEYS.tourCompleted)).toBeNull();
    await frames(1);
    expect(title()).toBeNull();
    expect(window.localStorage.getItem(STORAGE_KEYS.tourCompleted)).toBe("true");
  });

  it("Done on the last step ends the tour and stores it as completed", async () => {
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await frames(420);
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    await frames(20);
    expect(title()).toBeNull();
    expect(window.localStorage.getItem(STORAGE_KEYS.tourCompleted)).toBe("true");
  });
});
