import { act, render } from "@testing-library/react";
import { ReactFlowProvider, useStoreApi } from "@xyflow/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SETTLE_MS, SettledZoom, SettledZoomContext, ZoomSettler, useSettledTexts } from "./settled_zoom";

describe("the settled zoom", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] }));
  afterEach(() => vi.useRealTimers());

  it("marks a gesture under way and follows the canvas once its zoom has stayed put; a pan alone changes nothing", () => {
    const settled = new SettledZoom(1);
    const seen: (number | "moving")[] = [];
    settled.subscribe(() => seen.push(settled.isMoving() ? "moving" : settled.get()));
    let store: ReturnType<typeof useStoreApi> | null = null;
    function Grab() {
      store = useStoreApi();
      return null;
    }
    render(
      <ReactFlowProvider>
        <Grab />
        <ZoomSettler settled={settled} />
      </ReactFlowProvider>,
    );
    const move = (x: number, zoom: number) => act(() => store!.setState({ transform: [x, 0, zoom] }));
    // A gesture: a step each frame, never a pause as long as the settling wait.
    for (const zoom of [0.9, 0.8, 0.7, 0.6, 0.5]) {
      move(0, zoom);
      act(() => vi.advanceTimersByTime(16));
    }
    expect(seen).toEqual(["moving"]);
    act(() => vi.advanceTimersByTime(SETTLE_MS + 50));
    expect(seen).toEqual(["moving", 0.5]);
    move(200, 0.5);
    act(() => vi.advanceTimersByTime(SETTLE_MS * 2));
    expect(seen).toEqual(["moving", 0.5]);
  });

  it("draws a card that comes into view during a gesture as the zoom then stands, until it settles", () => {
    const settled = new SettledZoom(1);
    let store: ReturnType<typeof useStoreApi> | null = null;
    function Grab() {
      store = useStoreApi();
      return null;
    }
    function Card() {
      return <span data-testid="card">{useSettledTexts() ? "texts" : "picture only"}</span>;
    }
    const view = (cards: number) => (
      <ReactFlowProvider>
        <SettledZoomContext.Provider value={settled}>
          <Grab />
          <ZoomSettler settled={settled} />
          {Array.from({ length: cards }, (_, i) => (
            <Card key={i} />
          ))}
        </SettledZoomContext.Provider>
      </ReactFlowProvider>
    );
    const { rerender, getAllByTestId } = render(view(1));
    const texts = () => getAllByTestId("card").map((c) => c.textContent);
    // Out from 1 to 0.3: the card already drawn keeps its texts; the one coming in has none.
    act(() => store!.setState({ transform: [0, 0, 0.3] }));
    rerender(view(2));
    expect(texts()).toEqual(["texts", "picture only"]);
    act(() => vi.advanceTimersByTime(SETTLE_MS + 50));
    expect(texts()).toEqual(["picture only", "picture only"]);
    // Back in to 1 and settled: both follow the settled zoom again.
    act(() => store!.setState({ transform: [0, 0, 1] }));
    act(() => vi.advanceTimersByTime(SETTLE_MS + 50));
    expect(texts()).toEqual(["texts", "texts"]);
  });

  it("takes the zoom changes of the map's own glides for no gesture, up to their end or twice their time", async () => {
    const settled = new SettledZoom(1);
    let end: () => void = () => {};
    settled.glide(new Promise<void>((done) => (end = done)), 350);
    settled.move();
    expect(settled.isMoving()).toBe(false);
    await act(async () => end());
    settled.move();
    expect(settled.isMoving()).toBe(true);
    settled.set(0.5);
    // A glide cut short never ends; after twice its time a wheel is a gesture again.
    settled.glide(new Promise(() => {}), 350);
    act(() => vi.advanceTimersByTime(300));
    settled.move();
    expect(settled.isMoving()).toBe(false);
    act(() => vi.advanceTimersByTime(500));
    settled.move();
    expect(settled.isMoving()).toBe(true);
  });
});
