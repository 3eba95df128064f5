import { act, render, renderHook, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { deferred, install_bridge } from "../test/fake_bridge";
import { read_perf_log } from "./client";
import { artwork_name, backup_file_name, BUSY, RepositoryProvider, useRepository, type RepositoryValue } from "./repository";
import { STORAGE_KEYS } from "./storage";
import { ToastProvider } from "./toast";

function wrapper({ children }: { children: ReactNode }) {
  return (
    <ToastProvider>
      <RepositoryProvider>{children}</RepositoryProvider>
    </ToastProvider>
  );
}

function track(paths: string[]) {
  window.localStorage.setItem(
    STORAGE_KEYS.repositories,
    JSON.stringify(paths.map((p) => ({ id: p, name: artwork_name(p), path: p }))),
  );
}

function use_context() {
  return renderHook(() => useRepository(), { wrapper });
}

async function run(hook: { result: { current: RepositoryValue } }, op: (r: RepositoryValue) => Promise<unknown>) {
  let answer: unknown;
  await act(async () => {
    answer = await op(hook.result.current);
  });
  return answer;
}

describe("names", () => {
  it.each([
    ["/art/Cat.KRA", "Cat"],
    ["C:\\art\\dog.kra", "dog"],
    ["/art/notes.kra.bak", "notes.kra.bak"],
  ])("artwork_name(%s) = %s", (path, name) => expect(artwork_name(path)).toBe(name));

  it("names a backup after today's date in UTC", () => {
    expect(backup_file_name(new Date("2024-01-05T23:30:00-05:00"))).toBe("krita-backup-2024-01-06.zip");
  });
});

describe("tracking artworks", () => {
  it("sends init_repository only for an untracked file, and keeps one entry per path", async () => {
    const tracked = new Set(["/art/old.kra"]);
    const fake = install_bridge((command, args) => {
      if (command === "init_repository") tracked.add(String(args.path));
      return command === "is_repository" ? tracked.has(String(args.path)) : null;
    });
    const hook = use_context();
    await run(hook, (r) => r.addRepositoryPath("/art/new.kra"));
    await run(hook, (r) => r.addRepositoryPath("/art/old.kra"));
    await run(hook, (r) => r.addRepositoryPath("/art/new.kra"));
    expect(fake.commands()).toEqual(["is_repository", "init_repository", "is_repository", "is_repository"]);
    expect(hook.result.current.repositories.map((r) => r.name)).toEqual(["new", "old"]);
    expect(hook.result.current.current?.id).toBe("/art/new.kra");
    expect(JSON.parse(window.localStorage.getItem(STORAGE_KEYS.repositories)!)).toHaveLength(2);
  });

  it("shows why tracking failed and leaves the list as it was", async () => {
    install_bridge((command) => {
      if (command === "init_repository") throw "only Krita documents (.kra) can be tracked: /art/a.png";
      return false;
    });
    const hook = use_context();
    await run(hook, (r) => r.addRepositoryPath("/art/a.png"));
    expect(hook.result.current.repositories).toEqual([]);
    expect(screen.getByRole("status").textContent).toContain(
      "Couldn't start tracking that artwork: only Krita documents (.kra) can be tracked: /art/a.png",
    );
  });

  it("browses with the artwork filter and does nothing when cancelled", async () => {
    const fake = install_bridge(() => true);
    const hook = use_context();
    await run(hook, (r) => r.browseRepository());
    expect(fake.dialogs).toEqual([
      { kind: "open", title: "Choose a Krita artwork to track", filters: [{ name: "Krita artwork", extensions: ["kra"] }] },
    ]);
    expect(fake.calls).toEqual([]);
    fake.dialogAnswers.push("/art/cat.kra");
    await run(hook, (r) => r.browseRepository());
    expect(hook.result.current.current?.path).toBe("/art/cat.kra");
  });

  it("does nothing outside the desktop shell", async () => {
    const hook = use_context();
    await run(hook, (r) => r.addRepositoryPath("/art/cat.kra"));
    await run(hook, (r) => r.undoLastCommit());
    expect(hook.result.current.repositories).toEqual([]);
  });
});

describe("stopping to track", () => {
  it("removing the current artwork makes the first remaining one current, the last leaves none", async () => {
    track(["/a.kra", "/b.kra", "/c.kra"]);
    window.localStorage.setItem(STORAGE_KEYS.repository, "/b.kra");
    install_bridge();
    const hook = use_context();
    expect(await run(hook, (r) => r.removeRepository("/b.kra", false))).toBe(true);
    expect(hook.result.current.current?.id).toBe("/a.kra");
    await run(hook, (r) => r.removeRepository("/c.kra", false));
    expect(hook.result.current.current?.id).toBe("/a.kra");
    expect(await run(hook, (r) => r.removeRepository("/nothing.kra", true))).toBe(true);
    await run(hook, (r) => r.removeRepository("/a.kra", false));
    expect(hook.result.current.current).toBeNull();
    expect(window.localStorage.getItem(STORAGE_KEYS.repository)).toBe("");
  });

  it.each([
    ["moved to the trash", true, true],
    ["deleted for good", false, false],
  ])("deleting the history: %s answers %s", async (_name, reply, answer) => {
    track(["/a.kra"]);
    const fake = install_bridge(() => reply);
    const hook = use_context();
    expect(await run(hook, (r) => r.removeRepository("/a.kra", true))).toBe(answer);
    expect(fake.calls).toEqual([{ command: "delete_repository", args: { path: "/a.kra" } }]);
    expect(hook.result.current.repositories).toEqual([]);
  });

  it("a failed deletion keeps the artwork in the list and says why", async () => {
    track(["/a.kra"]);
    install_bridge(() => {
      throw "repository is busy (locked by another process): committing";
    });
    const hook = use_context();
    expect(await run(hook, (r) => r.removeRepository("/a.kra", true))).toBe(true);
    expect(hook.result.current.repositories.map((r) => r.id)).toEqual(["/a.kra"]);
    expect(screen.getByRole("status").textContent).toContain(
      "Couldn't delete the version history: repository is busy (locked by another process): committing",
    );
  });
});

describe("operations", () => {
  it("set saving and the busy text while running, time the command, and refresh after success", async () => {
    track(["/a.kra"]);
    const reply = deferred<unknown>();
    const fake = install_bridge(() => reply.promise);
    window.localStorage.setItem(STORAGE_KEYS.authorName, "  ");
    const hook = use_context();
    let done!: Promise<void>;
    act(() => {
      done = hook.result.current.rollbackToCommit("abc");
    });
    expect(hook.result.current.saving).toBe(true);
    expect(hook.result.current.busyMessage).toBe(BUSY.rollback);
    await act(async () => {
      reply.resolve({ id: "new123new123" });
      await done;
    });
    expect(fake.calls).toEqual([{ command: "rollback_to_commit", args: { path: "/a.kra", commitId: "abc", author: "You" } }]);
    expect(hook.result.current).toMatchObject({ saving: false, busyMessage: null, refreshNonce: 1 });
    expect(read_perf_log("/a.kra")).toMatchObject([{ op: "rollback", commitId: "new123new123" }]);
  });

  it("clear the flags and reject with the command's text on failure, without a refresh", async () => {
    track(["/a.kra"]);
    install_bridge(() => {
      throw "unsaved changes in a.kra";
    });
    const hook = use_context();
    let failure: unknown;
    await act(async () => {
      await hook.result.current.switchBranch("sketch").catch((e: unknown) => (failure = e));
    });
    expect(failure).toBe("unsaved changes in a.kra");
    expect(hook.result.current).toMatchObject({ saving: false, busyMessage: null, refreshNonce: 0 });
    expect(read_perf_log("/a.kra")).toEqual([]);
  });

  it("send each command with its arguments in order", async () => {
    track(["/a.kra"]);
    window.localStorage.setItem(STORAGE_KEYS.authorName, " Ada ");
    const fake = install_bridge((command) => (command === "merge_branch" ? { id: "m1" } : null));
    const hook = use_context();
    await run(hook, (r) => r.createBranch("a", null, "v1"));
    await run(hook, (r) => r.createBranch("b", "main"));
    await run(hook, (r) => r.createBranch("c"));
    await run(hook, (r) => r.createStash("wip", null));
    await run(hook, (r) => r.mergeBranch("b"));
    await run(hook, (r) => r.discardChanges(["a.kra"]));
    await run(hook, (r) => r.checkRepository(true));
    expect(fake.calls.map((c) => JSON.stringify(c))).toEqual(
      [
        { command: "create_branch", args: { path: "/a.kra", name: "a", commit: "v1" } },
        { command: "create_branch", args: { path: "/a.kra", name: "b", base: "main" } },
        { command: "create_branch", args: { path: "/a.kra", name: "c" } },
        { command: "create_stash", args: { path: "/a.kra", label: "wip", author: "Ada", paths: null } },
        { command: "merge_branch", args: { path: "/a.kra", source: "b", author: "Ada" } },
        { command: "discard_changes", args: { path: "/a.kra", paths: ["a.kra"] } },
        { command: "check_repository", args: { path: "/a.kra", scrub: true } },
      ].map((c) => JSON.stringify(c)),
    );
    expect(window.localStorage.getItem(STORAGE_KEYS.checkedRepos)).toBe('["/a.kra"]');
  });

  it("never send discard_changes for an empty choice, which the command would read as everything", async () => {
    track(["/a.kra"]);
    const fake = install_bridge();
    const hook = use_context();
    await run(hook, (r) => r.discardChanges([]));
    expect(fake.calls).toEqual([]);
    expect(hook.result.current.refreshNonce).toBe(0);
  });

  it("a back-up stamps only the artworks that were backed up", async () => {
    track(["/a.kra", "/b.kra", "/c.kra"]);
    const fake = install_bridge(() => ["/b.kra"]);
    fake.dialogAnswers.push("/backups/all.zip");
    const hook = use_context();
    const answer = await run(hook, (r) => r.backupRepositories(["/a.kra", "/b.kra", "/c.kra"]));
    expect(answer).toEqual({ dest: "/backups/all.zip", failed: ["/b.kra"] });
    expect(fake.calls[0]).toEqual({
      command: "export_repositories_zip",
      args: { paths: ["/a.kra", "/b.kra", "/c.kra"], dest: "/backups/all.zip" },
    });
    expect(fake.dialogs[0]).toMatchObject({ kind: "save", filters: [{ name: "Zip archive", extensions: ["zip"] }] });
    const stamped = hook.result.current.repositories.map((r) => typeof r.lastBackupAt);
    expect(stamped).toEqual(["string", "undefined", "string"]);
    expect(hook.result.current.busyMessage).toBeNull();
  });

  it("a clean-up shows its busy text only for a real run", async () => {
    track(["/a.kra"]);
    const reply = deferred<unknown>();
    install_bridge(() => reply.promise);
    const hook = use_context();
    let done!: Promise<unknown>;
    act(() => {
      done = hook.result.current.cleanupRepository(true);
    });
    expect(hook.result.current).toMatchObject({ saving: true, busyMessage: null });
    await act(async () => {
      reply.resolve({ freed: 0 });
      await done;
    });
    expect(hook.result.current).toMatchObject({ saving: false, refreshNonce: 0 });
  });
});

describe("outside its provider", () => {
  it("useRepository fails with its text", () => {
    function Lonely() {
      useRepository();
      return null;
    }
    expect(() => render(<Lonely />)).toThrow("useRepository must be used within a RepositoryProvider");
  });
});
