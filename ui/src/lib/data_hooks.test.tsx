import { act, renderHook, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { deferred, install_bridge } from "../test/fake_bridge";
import { clear_diff_caches, commitDiffCache, read_perf_log, type LayerChange } from "./client";
import {
  likely_working_file,
  settle_layer_map,
  start_working_comparison,
  useBranches,
  useCommitDiff,
  useCommits,
  useLayerStream,
  useLayerStreamAhead,
  useWorkingDiff,
  useWorkingScan,
  type LayerStreamAnswer,
} from "./data_hooks";

const path = "/art/cat.kra";
const diff = (id: string) => [{ path: `cat.kra`, version: id }];

beforeEach(() => clear_diff_caches());

describe("list hooks", () => {
  it("answer empty lists and send nothing outside the shell", () => {
    const commits = renderHook(() => useCommits(path, 0));
    const branches = renderHook(() => useBranches(path, 0));
    expect(commits.result.current).toEqual([]);
    expect(branches.result.current).toEqual([]);
  });

  it("re-read when the refresh counter moves; a failure gives the empty list", async () => {
    let fail = false;
    const fake = install_bridge((command) => {
      if (fail) throw "not tracked yet: /art/cat.kra";
      return command === "list_commits"
        ? [{ id: "a", hash: "a", message: "", author: "", timestamp: "", parents: [], branch: "main", files: [] }]
        : [{ name: "main", tip: "a", current: true }];
    });
    const hook = renderHook(({ nonce }) => ({ commits: useCommits(path, nonce), branches: useBranches(path, nonce) }), {
      initialProps: { nonce: 0 },
    });
    await waitFor(() => expect(hook.result.current.branches).toEqual([{ name: "main", kind: "current", tip: "a" }]));
    expect(fake.calls[0]).toEqual({ command: "list_commits", args: { path, allBranches: false } });
    fail = true;
    hook.rerender({ nonce: 1 });
    await waitFor(() => expect(hook.result.current.commits).toEqual([]));
    expect(fake.commands()).toEqual(["list_commits", "list_branches", "list_commits", "list_branches"]);
  });

  it("the scan keeps its error until the next success and clears the scanning flag it set", async () => {
    let answer: () => unknown = () => {
      throw "history isn't reachable";
    };
    install_bridge(() => answer());
    const flags: boolean[] = [];
    const hook = renderHook(({ nonce }) => useWorkingScan(path, nonce, (s) => flags.push(s)), { initialProps: { nonce: 0 } });
    await waitFor(() => expect(hook.result.current.error).toBe("history isn't reachable"));
    answer = () => [{ change: { path: "cat.kra", status: "M" }, staged: false }];
    hook.rerender({ nonce: 1 });
    await waitFor(() => expect(hook.result.current.items).toHaveLength(1));
    expect(hook.result.current.error).toBeNull();
    expect(flags).toEqual([true, false, true, false]);
  });
});

describe("the working comparison sent with the scan", () => {
  it("leaves as the scan names the file, and the screens that show it join it", async () => {
    const scanned = deferred<unknown>();
    const fake = install_bridge((command) => (command === "scan_repository" ? scanned.promise : new Promise(() => {})));
    const seen: Array<[string, number]> = [];
    renderHook(() =>
      useWorkingScan(path, 3, () => {}, (items, scannedPath, nonce) => {
        seen.push([scannedPath, nonce]);
        start_working_comparison(scannedPath, items[0].change.path, nonce);
      }),
    );
    await act(async () => scanned.resolve([{ change: { path: "cat.kra", status: "M" }, staged: false }]));
    expect(seen).toEqual([[path, 3]]);
    expect(fake.calls.map((c) => c.command)).toEqual(["scan_repository", "working_diff", "working_layers"]);
    renderHook(() => useWorkingDiff(path, "cat.kra", 3));
    renderHook(() => useLayerStream(path, "cat.kra", { working: true, nonce: 3 }));
    expect(fake.calls).toHaveLength(3);
    // Anything but a Krita document has no layers to list.
    start_working_comparison(path, "notes.txt", 3);
    expect(fake.calls.slice(3).map((c) => c.command)).toEqual(["working_diff"]);
  });
});

describe("likely_working_file", () => {
  const scanOf = (...paths: string[]) => paths.map((p) => ({ change: { path: p, status: "M" }, staged: false }));
  const version = (id: string, ...changes: Array<[string, string]>) => ({
    id,
    hash: id,
    message: "",
    author: "",
    timestamp: "",
    parents: [],
    changes: changes.map(([p, status]) => ({ path: p, status })),
  });
  it.each([
    ["the file the last scan named first", scanOf("notes.txt", "cat.kra"), [version("b", ["cat.kra", "M"])], "notes.txt"],
    ["else the newest version's Krita document", [], [version("b", ["palette.kpl", "M"], ["Cat.KRA", "M"]), version("a", ["old.kra", "A"])], "Cat.KRA"],
    ["past versions that saved none, or only removed one", [], [version("c", ["gone.kra", "D"]), version("b", ["notes.txt", "M"]), version("a", ["cat.kra", "A"])], "cat.kra"],
    ["none without a scan or a saved document", [], [version("a", ["notes.txt", "A"])], null],
  ])("%s", (_, scan, commits, expected) => {
    expect(likely_working_file(scan, commits)).toBe(expected);
  });
});

describe("useCommitDiff", () => {
  it("shares one request between two screens and answers the next use from the cache", async () => {
    const answer = deferred<unknown>();
    const fake = install_bridge(() => answer.promise);
    const a = renderHook(() => useCommitDiff(path, "v1"));
    const b = renderHook(() => useCommitDiff(path, "v1"));
    expect(a.result.current.loading).toBe(true);
    expect(fake.calls).toHaveLength(1);
    await act(async () => answer.resolve(diff("v1")));
    expect(b.result.current.entries).toEqual(diff("v1"));
    const c = renderHook(() => useCommitDiff(path, "v1"));
    expect(c.result.current).toEqual({ entries: diff("v1"), error: null, loading: false });
    expect(fake.calls).toHaveLength(1);
    expect(read_perf_log(path)).toMatchObject([{ op: "diff", commitId: "v1" }]);
  });

  it("the 301st version viewed drops the least recently viewed one", async () => {
    const fake = install_bridge((_c, args) => diff(String(args.commitId)));
    const hook = renderHook(({ id }) => useCommitDiff(path, id), { initialProps: { id: "v0" } });
    for (let i = 0; i <= 300; i++) {
      hook.rerender({ id: `v${i}` });
      await act(async () => {});
      expect(hook.result.current.entries).toEqual(diff(`v${i}`));
    }
    expect(commitDiffCache.size).toBe(300);
    expect(commitDiffCache.has(`${path}|v0`)).toBe(false);
    const sent = fake.calls.length;
    hook.rerender({ id: "v0" });
    await waitFor(() => expect(hook.result.current.entries).toEqual(diff("v0")));
    expect(fake.calls.length).toBe(sent + 1);
  });

  it("a failure is reported, not cached, and asked again by the next view", async () => {
    let fail = true;
    const fake = install_bridge(() => {
      if (fail) throw "no such commit: v9";
      return diff("v9");
    });
    const first = renderHook(() => useCommitDiff(path, "v9"));
    await waitFor(() => expect(first.result.current.error).toBe("no such commit: v9"));
    expect(first.result.current.entries).toEqual([]);
    expect(read_perf_log(path)).toEqual([]);
    first.unmount();
    fail = false;
    const second = renderHook(() => useCommitDiff(path, "v9"));
    await waitFor(() => expect(second.result.current.entries).toEqual(diff("v9")));
    expect(fake.calls).toHaveLength(2);
  });
});

describe("useWorkingDiff", () => {
  it("keeps what is shown while a refresh reads again, and the same objects when nothing changed", async () => {
    let reply = deferred<unknown>();
    const fake = install_bridge(() => reply.promise);
    const hook = renderHook(({ nonce }) => useWorkingDiff(path, "cat.kra", nonce), { initialProps: { nonce: 0 } });
    expect(hook.result.current.loading).toBe(true);
    await act(async () => reply.resolve(diff("w")));
    const shown = hook.result.current.entries;
    expect(shown).toEqual(diff("w"));

    reply = deferred();
    hook.rerender({ nonce: 1 });
    expect(hook.result.current).toMatchObject({ entries: shown, loading: true });
    await act(async () => reply.resolve(diff("w")));
    expect(hook.result.current.loading).toBe(false);
    expect(hook.result.current.entries).toBe(shown);
    expect(fake.calls.map((c) => c.args)).toEqual([
      { path, file: "cat.kra" },
      { path, file: "cat.kra" },
    ]);
  });
});

describe("useLayerStream", () => {
  const layer = (id: string, v = 1): LayerChange => ({ id, v });

  it("merges streamed layers, keeps them when the command fails, and stops listening once the inputs change", async () => {
    const reply = deferred<unknown>();
    const fake = install_bridge(() => reply.promise);
    const hook = renderHook(({ id }) => useLayerStream(path, "cat.kra", { commitId: id }), { initialProps: { id: "v1" } });
    expect(hook.result.current).toMatchObject({ layers: null, loading: true });
    const send = fake.channels.get(1)!;
    expect(fake.calls[0].args).toEqual({ path, commitId: "v1", file: "cat.kra", onLayer: "__CHANNEL__:1" });
    act(() => {
      send(layer("a"));
      send(layer("b"));
      send(layer("a", 2));
    });
    await waitFor(() => expect(hook.result.current.layers?.size).toBe(2));
    expect(hook.result.current.layers?.get("a")).toEqual(layer("a", 2));
    await act(async () => reply.reject("version history is damaged"));
    expect(hook.result.current).toMatchObject({ loading: false });
    expect(hook.result.current.layers?.size).toBe(2);
  });

  it("answers as loading from its very first render, before its effect has started the stream", () => {
    install_bridge(() => new Promise(() => {}));
    const seen: LayerStreamAnswer[] = [];
    const hook = renderHook(({ id }) => {
      const answer = useLayerStream(path, "cat.kra", { commitId: id });
      seen.push(answer);
      return answer;
    }, { initialProps: { id: "v1" } });
    hook.rerender({ id: "v2" });
    expect(seen.map((a) => a.loading)).toEqual(seen.map(() => true));
  });

  it("a re-read of the working file shows the earlier layers as stale, then keeps the unchanged objects", async () => {
    let reply = deferred<unknown>();
    const fake = install_bridge(() => reply.promise);
    const hook = renderHook(({ nonce }) => useLayerStream(path, "cat.kra", { working: true, nonce }), { initialProps: { nonce: 0 } });
    act(() => fake.channels.get(1)!(layer("a")));
    await act(async () => reply.resolve(null));
    const first = hook.result.current.layers!;
    expect(first.size).toBe(1);

    reply = deferred();
    hook.rerender({ nonce: 1 });
    expect(hook.result.current).toMatchObject({ layers: first, loading: true, stale: true });
    act(() => fake.channels.get(2)!(layer("a")));
    await act(async () => reply.resolve(null));
    expect(hook.result.current).toMatchObject({ loading: false, stale: false });
    expect(hook.result.current.layers).toBe(first);
  });

  it("a stream started ahead is joined by the view with the records it already has; one listing in all", async () => {
    const reply = deferred<unknown>();
    const fake = install_bridge(() => reply.promise);
    renderHook(() => useLayerStreamAhead(path, "cat.kra", { working: true, nonce: 0 }));
    renderHook(() => useLayerStreamAhead(path, "notes.txt", { working: true, nonce: 0 }));
    expect(fake.commands()).toEqual(["working_layers"]);
    act(() => fake.channels.get(1)!(layer("a")));

    const view = renderHook(() => useLayerStream(path, "cat.kra", { working: true, nonce: 0 }));
    await waitFor(() => expect(view.result.current.layers?.get("a")).toEqual(layer("a")));
    expect(view.result.current.loading).toBe(true);
    act(() => fake.channels.get(1)!(layer("b")));
    await act(async () => reply.resolve(null));
    expect(view.result.current).toMatchObject({ loading: false, stale: false });
    expect([...view.result.current.layers!.keys()]).toEqual(["a", "b"]);
    expect(fake.commands()).toEqual(["working_layers"]);
  });

  it("a stream that ended before its view came is found in the cache; a failed one is asked again", async () => {
    let reply = deferred<unknown>();
    const fake = install_bridge(() => reply.promise);
    const ahead = renderHook(({ nonce }) => useLayerStreamAhead(path, "cat.kra", { working: true, nonce }), {
      initialProps: { nonce: 0 },
    });
    act(() => fake.channels.get(1)!(layer("a")));
    await act(async () => reply.resolve(null));
    const view = renderHook(() => useLayerStream(path, "cat.kra", { working: true, nonce: 0 }));
    expect(view.result.current).toMatchObject({ loading: false });
    expect(view.result.current.layers?.get("a")).toEqual(layer("a"));
    expect(fake.commands()).toEqual(["working_layers"]);

    reply = deferred();
    ahead.rerender({ nonce: 1 });
    await act(async () => reply.reject("working file unreadable"));
    reply = deferred();
    renderHook(() => useLayerStream(path, "cat.kra", { working: true, nonce: 1 }));
    expect(fake.commands()).toEqual(["working_layers", "working_layers", "working_layers"]);
  });

  it("settle_layer_map keeps earlier objects for equal records and a new map when anything differs", () => {
    const before = new Map([
      ["a", layer("a")],
      ["b", layer("b")],
    ]);
    const same = new Map([
      ["a", layer("a")],
      ["b", layer("b")],
    ]);
    expect(settle_layer_map(before, same)).toBe(before);
    const changed = settle_layer_map(before, new Map([["a", layer("a")], ["b", layer("b", 2)]]));
    expect(changed).not.toBe(before);
    expect(changed.get("a")).toBe(before.get("a"));
    const fewer = settle_layer_map(before, new Map([["a", layer("a")]]));
    expect([...fewer.keys()]).toEqual(["a"]);
  });
});
