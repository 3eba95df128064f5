import { describe, expect, it } from "vitest";
import { next_rows, relayout, row_at, row_tops, rows_in_view, scroll_to_show } from "./row_window";

// Ten rows of 50 px but the fourth, 100 px: tops 0, 50, 100, 150, 250, 300 … 500, total 550.
const heights = () => [50, 50, 50, 100, 50, 50, 50, 50, 50, 50];

describe("the rows of a long list in the document", () => {
  it("lays rows out one after another", () => {
    expect([...row_tops(heights())]).toEqual([0, 50, 100, 150, 250, 300, 350, 400, 450, 500, 550]);
    expect([...row_tops([])]).toEqual([0]);
  });

  it.each([
    ["the top", 0, 0],
    ["inside the first row", 49, 0],
    ["a row's top edge", 50, 1],
    ["inside the tall row", 200, 3],
    ["past the end", 10000, 9],
  ])("finds the row at %s", (_name, y, row) => {
    expect(row_at(row_tops(heights()), y)).toBe(row);
  });

  it.each([
    ["at the top, no margin", 0, 100, 0, { start: 0, end: 2 }],
    ["at the top, a margin below only", 0, 100, 60, { start: 0, end: 4 }],
    ["in the middle, margin on both sides", 260, 100, 20, { start: 3, end: 7 }],
    ["at the bottom", 500, 100, 60, { start: 7, end: 10 }],
    ["a view higher than the list", 0, 5000, 0, { start: 0, end: 10 }],
  ])("draws the rows in view: %s", (_name, top, height, margin, range) => {
    expect(rows_in_view(row_tops(heights()), top, height, margin)).toEqual(range);
  });

  it("draws nothing for an empty list", () => {
    expect(rows_in_view(row_tops([]), 0, 500, 100)).toEqual({ start: 0, end: 0 });
  });

  it("keeps the rows drawn while half the margin is still drawn, and draws them anew past it", () => {
    const tops = row_tops(Array(100).fill(50));
    const drawn = rows_in_view(tops, 1000, 200, 200); // 800 to 1400: rows 16 to 27
    expect(drawn).toEqual({ start: 16, end: 28 });
    expect(next_rows(tops, drawn, 1080, 200, 200)).toBe(drawn);
    expect(next_rows(tops, drawn, 1150, 200, 200)).toEqual({ start: 19, end: 31 });
    // After a jump, and when the list shrank under the drawn rows.
    expect(next_rows(tops, drawn, 4000, 200, 200)).toEqual({ start: 76, end: 88 });
    expect(next_rows(row_tops(Array(20).fill(50)), drawn, 800, 200, 200)).toEqual({ start: 12, end: 20 });
  });

  it.each([
    ["already in view", 4, 200, 200, null],
    ["above the view: its top goes to the top", 1, 200, 200, 50],
    ["below the view: its bottom goes to the bottom", 6, 0, 200, 200],
    ["taller than the view: its top shows", 3, 0, 60, 150],
  ])("scrolls a chosen row into view: %s", (_name, row, top, height, target) => {
    expect(scroll_to_show(row_tops(heights()), row, top, height)).toBe(target);
  });

  it("keeps the row at the top of the view in place when rows above it change height", () => {
    const h = heights();
    const tops = row_tops(h);
    // The view starts 10 px into row 5 (top 300); row 1 grows by 30 and row 7 by 20.
    const next = relayout(h, [[1, 80], [7, 70]], tops, 310);
    expect(next?.scrollTop).toBe(340);
    expect(next?.tops[10]).toBe(600);
    expect(h[1]).toBe(80);
    // Rows below the view alone move nothing; the same heights again change nothing.
    expect(relayout(h, [[9, 90]], row_tops(h), 0)?.scrollTop).toBe(0);
    expect(relayout(h, [[9, 90]], row_tops(h), 0)).toBeNull();
  });
});
