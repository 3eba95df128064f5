import { describe, expect, it } from "vitest";
import { base_name, display_name, format_full_date, format_relative_time, title_case } from "./format";

const NOW = Date.parse("2024-03-20T12:00:00Z");
const ago = (ms: number) => NOW - ms;
const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

describe("format_relative_time", () => {
  const cases: [string, number, string][] = [
    ["a few seconds", 20_000, "just now"],
    ["29 seconds rounds to 0 minutes", 29_000, "just now"],
    ["31 seconds rounds to 1 minute", 31_000, "1m ago"],
    ["in the future", -5 * MIN, "just now"],
    ["59 minutes", 59 * MIN, "59m ago"],
    ["59 min 40 s rounds to 60 minutes", 59 * MIN + 40_000, "1h ago"],
    ["89 minutes rounds to 1 hour", 89 * MIN, "1h ago"],
    ["90 minutes rounds to 2 hours", 90 * MIN, "2h ago"],
    ["23 hours 29 minutes", 23 * HOUR + 29 * MIN, "23h ago"],
    ["23 hours 30 minutes rounds to 24 hours", 23 * HOUR + 30 * MIN, "1d ago"],
    ["six days", 6 * DAY, "6d ago"],
    ["six and a half days rounds to 7", 6.5 * DAY, "Mar 14"],
    ["a month", 30 * DAY, "Feb 19"],
  ];
  it.each(cases)("%s", (_name, msAgo, expected) => {
    expect(format_relative_time(ago(msAgo), NOW, "en-US")).toBe(expected);
  });

  it("takes ISO text and dates as well as milliseconds", () => {
    expect(format_relative_time("2024-03-20T11:55:00Z", new Date(NOW), "en-US")).toBe("5m ago");
  });
});

describe("format_full_date", () => {
  it("gives the short month, day and year, then the 24-hour time", () => {
    const local = new Date(2024, 2, 5, 14, 7);
    expect(format_full_date(local, "en-US")).toBe("Mar 5, 2024 · 14:07");
    expect(format_full_date(new Date(2023, 11, 31, 9, 3), "en-US")).toBe("Dec 31, 2023 · 09:03");
  });
});

describe("names", () => {
  it.each([
    ["C:\\art\\cat.kra", "cat.kra"],
    ["/home/a/art/cat.kra", "cat.kra"],
    ["mixed/dir\\file.kra", "file.kra"],
    ["plain", "plain"],
    ["ends/", ""],
  ])("base_name(%s) = %s", (path, expected) => expect(base_name(path)).toBe(expected));

  it.each([
    ["/art/my-cat_sketch.kra", "my cat sketch"],
    ["C:\\art\\scene.001.kra", "scene"],
    ["/art/story.v2.kra", "story.v2"],
    ["/art/cat.kra::palettes/Warm__Tones.kpl", "Warm Tones"],
    ["/art/cat.kra::a/b::inner/sky-set.gpl", "sky set"],
    ["/art/README", "README"],
    ["/art/---.kra", "---.kra"],
    ["/art/.kra", ".kra"],
  ])("display_name(%s) = %s", (path, expected) => expect(display_name(path)).toBe(expected));

  it.each([
    ["hello world", "Hello World"],
    ["version-line_two", "Version Line Two"],
    ["  spaced   out ", "Spaced Out"],
    ["--", ""],
    ["already Upper", "Already Upper"],
  ])("title_case(%s) = %s", (text, expected) => expect(title_case(text)).toBe(expected));
});
