import { act, render } from "@testing-library/react";
import { ReactFlowProvider, useStoreApi } from "@xyflow/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SETTLE_MS, SettledZoom, ZoomSettler } from "./settled_zoom";

describe("the settled zoom", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] }));
  afterEach(() => vi.useRealTimers());

  it("follows the canvas only once its zoom has stayed put, and a pan alone changes nothing", () => {
    const settled = new SettledZoom(1);
    const seen: number[] = [];
    settled.subscribe(() => seen.push(settled.get()));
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
    expect(seen).toEqual([]);
    act(() => vi.advanceTimersByTime(SETTLE_MS + 50));
    expect(seen).toEqual([0.5]);
    move(200, 0.5);
    act(() => vi.advanceTimersByTime(SETTLE_MS * 2));
    expect(seen).toEqual([0.5]);
  });
});
