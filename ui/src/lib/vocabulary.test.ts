import { describe, expect, it } from "vitest";
import { version_count } from "./vocabulary";

describe("a count of versions", () => {
  it.each([
    [true, 0, "0 versions"],
    [true, 1, "1 version"],
    [true, 2, "2 versions"],
    [false, 0, "0 commits"],
    [false, 1, "1 commit"],
    [false, 21, "21 commits"],
  ])("artist view %s, %i: %s", (artistMode, count, text) => {
    expect(version_count(artistMode, count)).toBe(text);
  });
});
