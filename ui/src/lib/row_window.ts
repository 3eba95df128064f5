// A long list of rows of differing heights, of which only those in view (and a margin around
// them) are in the document. Row tops come from the heights measured so far, with an estimate for
// rows never drawn.

export interface RowRange {
  start: number;
  /** One past the last row. */
  end: number;
}

/** The top of each row laid one after another; the element after the last is the total height. */
export function row_tops(heights: ArrayLike<number>): Float64Array {
  const tops = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; i++) tops[i + 1] = tops[i] + heights[i];
  return tops;
}

/** The row that holds height `y`: the first whose bottom lies below it (the last row past the end). */
export function row_at(tops: Float64Array, y: number): number {
  const n = tops.length - 1;
  let lo = 0;
  let hi = Math.max(0, n - 1);
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** The rows that meet the view from `top` to `top + height`, widened by `margin` on both sides. */
export function rows_in_view(tops: Float64Array, top: number, height: number, margin: number): RowRange {
  const n = tops.length - 1;
  if (n <= 0) return { start: 0, end: 0 };
  const bottom = top + height + margin;
  const last = row_at(tops, bottom);
  // A row that only begins at the bottom edge is not in view.
  return { start: row_at(tops, Math.max(0, top - margin)), end: tops[last] < bottom || last === 0 ? last + 1 : last };
}

/**
 * The rows to draw next, given those drawn now: kept while they still reach `margin / 2` beyond
 * the view on both sides, so that small scrolls change nothing; otherwise the rows in view with
 * the whole margin.
 */
export function next_rows(tops: Float64Array, drawn: RowRange, top: number, height: number, margin: number): RowRange {
  const needed = rows_in_view(tops, top, height, margin / 2);
  if (drawn.end <= tops.length - 1 && drawn.start <= needed.start && drawn.end >= needed.end && drawn.end - drawn.start > 0) return drawn;
  return rows_in_view(tops, top, height, margin);
}

/**
 * The scroll position that brings row `index` wholly into a view `height` high now at `top`,
 * moving as little as possible (a row taller than the view shows its top); null when it is
 * already wholly in view.
 */
export function scroll_to_show(tops: Float64Array, index: number, top: number, height: number): number | null {
  const rowTop = tops[index];
  const rowBottom = tops[index + 1];
  if (rowTop < top) return rowTop;
  if (rowBottom > top + height) return Math.min(rowTop, rowBottom - height);
  return null;
}

/**
 * Takes new heights (row index, height) into `heights` and lays the rows out again. The row at the
 * top of the view stays where it was on screen: the returned scroll position moves with it, so
 * rows above the view growing or shrinking do not make what is in view jump. Null when nothing
 * changed.
 */
export function relayout(
  heights: number[],
  changes: [number, number][],
  tops: Float64Array,
  scrollTop: number,
): { tops: Float64Array; scrollTop: number } | null {
  let changed = false;
  for (const [index, height] of changes) {
    if (heights[index] === height) continue;
    heights[index] = height;
    changed = true;
  }
  if (!changed) return null;
  const anchor = row_at(tops, scrollTop);
  const next = row_tops(heights);
  return { tops: next, scrollTop: Math.max(0, next[anchor] + (scrollTop - tops[anchor])) };
}
