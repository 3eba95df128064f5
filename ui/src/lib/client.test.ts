import { describe, expect, it } from "vitest";
import { install_bridge } from "../test/fake_bridge";
import {
  is_history_damaged_error,
  is_stash_conflict_error,
  is_unsaved_changes_error,
  read_perf_log,
  record_timing,
  to_commit_entries,
  type Commit,
} from "./client";
import { LruCache } from "./lru";
import { perf_log_key } from "./storage";

describe("LruCache", () => {
  it("drops the least recently used entry beyond its bound; a hit counts as a use", () => {
    const cache = new LruCache<string, number>(3);
    cache.set("a", 1);
    cache.set("b", 2);
    cache.set("c", 3);
    expect(cache.get("a")).toBe(1);
    cache.set("d", 4);
    expect(cache.keys()).toEqual(["c", "a", "d"]);
    expect(cache.has("b")).toBe(false);
  });

  it("replacing a key moves it to the newest place without growing", () => {
    const cache = new LruCache<string, number>(2);
    cache.set("a", 1);
    cache.set("b", 2);
    cache.set("a", 10);
    cache.set("c", 3);
    expect(cache.keys()).toEqual(["a", "c"]);
    expect(cache.peek("a")).toBe(10);
  });
});

describe("timing log", () => {
  const path = "/art/cat.kra";

  it("keeps the newest 100 samples, oldest first", async () => {
    install_bridge();
    const full = Array.from({ length: 100 }, (_, i) => ({ op: "diff", ms: i, ts: i }));
    window.localStorage.setItem(perf_log_key(path), JSON.stringify(full));
    await record_timing(path, "commit", async () => ({ id: "abc123abc123" }), (c) => ({ commitId: c.id }));
    const log = read_perf_log(path);
    expect(log).toHaveLength(100);
    expect(log[0].ms).toBe(1);
    expect(log[99]).toMatchObject({ op: "commit", commitId: "abc123abc123" });
    expect(typeof log[99].ms).toBe("number");
  });

  it("records nothing for a failed request and passes its rejection on", async () => {
    await expect(record_timing(path, "commit", () => Promise.reject("nothing to commit"))).rejects.toBe("nothing to commit");
    expect(read_perf_log(path)).toEqual([]);
  });

  it.each([
    ["missing", null],
    ["not JSON", "{oops"],
    ["not an array", '{"op":"diff"}'],
  ])("reads a %s log as empty", (_name, stored) => {
    if (stored !== null) window.localStorage.setItem(perf_log_key(path), stored);
    expect(read_perf_log(path)).toEqual([]);
  });
});

describe("error recognisers", () => {
  const cases: [string, unknown, boolean, boolean, boolean][] = [
    ["unsaved changes text", "unsaved changes in cat.kra: save or set them aside first", true, false, false],
    ["other letter case", "Unsaved changes in cat.kra", false, false, false],
    ["words inside another text", "cannot switch: unsaved changes", false, false, false],
    ["stash conflict text", "stash conflict: cat.kra changed on both sides", false, true, false],
    ["damaged history", "cannot read version 3: the version history is damaged (run a check)", false, false, true],
    ["an Error object", new Error("stash conflict: x"), false, true, false],
    ["a non-text value", 42, false, false, false],
  ];
  it.each(cases)("%s", (_name, reason, unsaved, conflict, damaged) => {
    expect(is_unsaved_changes_error(reason)).toBe(unsaved);
    expect(is_stash_conflict_error(reason)).toBe(conflict);
    expect(is_history_damaged_error(reason)).toBe(damaged);
  });
});

describe("records", () => {
  it("lists versions newest first, with the files' path and status only", () => {
    const commit = (id: string, branch: string): Commit => ({
      id,
      hash: id,
      message: "m",
      author: "You",
      timestamp: "2024-03-01T10:00:00Z",
      parents: [],
      branch,
      files: [{ path: "cat.kra", status: "M", content: "x", isKra: true, originalSize: 3 }],
    });
    const entries = to_commit_entries([commit("aaa", "main"), commit("bbb", "")]);
    expect(entries.map((e) => e.id)).toEqual(["bbb", "aaa"]);
    expect(entries[1].changes).toEqual([{ path: "cat.kra", status: "M" }]);
    expect(entries[1].branch).toBe("main");
    expect("branch" in entries[0]).toBe(false);
  });
});
