import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { artwork_name, RepositoryProvider } from "../../lib/repository";
import { STORAGE_KEYS } from "../../lib/storage";
import { ToastProvider } from "../../lib/toast";
import { install_bridge } from "../../test/fake_bridge";
import { BackupDialog } from "./BackupDialog";
import { backup_button_text, backup_done_text, last_backup_caption } from "./backup_text";

const NOW = Date.parse("2024-03-10T12:00:00.000Z");
const ago = (days: number) => new Date(NOW - days * 86400000).toISOString();

describe("backup texts", () => {
  it.each([
    [undefined, "Never backed up"],
    ["not a time", "Never backed up"],
    [ago(0), "Backed up today"],
    [ago(0.99), "Backed up today"],
    [ago(-2), "Backed up today"],
    [ago(1), "Backed up yesterday"],
    [ago(1.5), "Backed up yesterday"],
    [ago(2), "Backed up 2 days ago"],
    [ago(30.2), "Backed up 30 days ago"],
  ])("last backup %s reads %s", (at, caption) => expect(last_backup_caption(at, NOW)).toBe(caption));

  it.each([
    [3, false, "Back up 3 artworks…"],
    [1, false, "Back up 1 artwork…"],
    [0, false, "Back up 0 artworks…"],
    [2, true, "Backing up…"],
  ])("%i chosen, running %s: %s", (n, running, text) => expect(backup_button_text(n, running)).toBe(text));

  it.each([
    [3, 0, "3 of 3 artworks backed up."],
    [3, 1, "2 of 3 artworks backed up."],
    [1, 0, "1 of 1 artwork backed up."],
  ])("%i chosen, %i failed: %s", (m, failed, text) => expect(backup_done_text(m, failed)).toBe(text));
});

const PATHS = ["/art/a.kra", "/art/b.kra", "/art/c.kra"];

function render_dialog() {
  return render(
    <ToastProvider>
      <RepositoryProvider>
        <BackupDialog onClose={() => {}} />
      </RepositoryProvider>
    </ToastProvider>,
  );
}

function open_dialog(lastBackupAt?: string) {
  window.localStorage.setItem(
    STORAGE_KEYS.repositories,
    JSON.stringify(PATHS.map((p) => ({ id: p, name: artwork_name(p), path: p, ...(lastBackupAt ? { lastBackupAt } : {}) }))),
  );
  return render_dialog();
}

const primary = () => screen.getByRole("button", { name: /^Back(ing)? up/ });
const boxes = () => screen.getAllByRole("checkbox") as HTMLInputElement[];
const click = async (el: HTMLElement) => {
  await act(async () => {
    fireEvent.click(el);
  });
};

describe("backup dialog", () => {
  it("starts with every artwork chosen; the toggle and the rows change the count", async () => {
    install_bridge();
    open_dialog();
    expect(boxes().map((b) => b.checked)).toEqual([true, true, true]);
    expect(primary().textContent).toBe("Back up 3 artworks…");
    await click(boxes()[0]);
    await click(boxes()[2]);
    expect(primary().textContent).toBe("Back up 1 artwork…");
    await click(screen.getByRole("button", { name: "Select all" }));
    expect(boxes().every((b) => b.checked)).toBe(true);
    await click(screen.getByRole("button", { name: "Select none" }));
    expect(primary().textContent).toBe("Back up 0 artworks…");
    expect((primary() as HTMLButtonElement).disabled).toBe(true);
  });

  it("a cancelled save dialog goes back to picking without an error or a command", async () => {
    const fake = install_bridge();
    open_dialog();
    await click(primary());
    expect(fake.dialogs).toHaveLength(1);
    expect(fake.calls).toHaveLength(0);
    expect(screen.getByRole("dialog").getAttribute("aria-label")).toBe("Back up artworks");
    expect(primary().textContent).toBe("Back up 3 artworks…");
    expect(document.querySelector(".dialog-error")).toBeNull();
  });

  it("a failed export shows its text and lets the user try again", async () => {
    const fake = install_bridge(() => {
      throw "nothing could be backed up";
    });
    fake.dialogAnswers.push("/backups/x.zip");
    open_dialog();
    await click(primary());
    expect(screen.getByText("nothing could be backed up")).toBeTruthy();
    expect((primary() as HTMLButtonElement).disabled).toBe(false);
  });

  it("the done view counts the chosen artworks, names the file and lists the failures; failed ones keep their caption", async () => {
    const fake = install_bridge((command) => (command === "export_repositories_zip" ? ["/art/b.kra"] : null));
    fake.dialogAnswers.push("/backups/krita-backup.zip");
    const { unmount } = open_dialog(new Date(Date.now() - 3.5 * 86400000).toISOString());
    await click(boxes()[2]);
    await click(primary());
    expect(fake.calls[0].args).toEqual({ paths: ["/art/a.kra", "/art/b.kra"], dest: "/backups/krita-backup.zip" });
    expect(screen.getByRole("dialog").getAttribute("aria-label")).toBe("Backup complete");
    expect(screen.getByText("1 of 2 artworks backed up.")).toBeTruthy();
    expect(screen.getByText("Saved to /backups/krita-backup.zip")).toBeTruthy();
    expect(screen.getByText("These couldn’t be backed up:")).toBeTruthy();
    expect([...document.querySelectorAll(".backup-failed-list li")].map((li) => li.textContent)).toEqual(["/art/b.kra"]);
    expect(screen.getByRole("button", { name: "Close" })).toBeTruthy();
    unmount();

    // Next time: the backed-up one reads today, the failed and the unchosen ones keep theirs.
    render_dialog();
    expect([...document.querySelectorAll(".backup-row-caption")].map((c) => c.textContent)).toEqual([
      "Backed up today",
      "Backed up 3 days ago",
      "Backed up 3 days ago",
    ]);
  });

  it("with nothing tracked it says there is nothing to back up", () => {
    install_bridge();
    window.localStorage.setItem(STORAGE_KEYS.repositories, "[]");
    render_dialog();
    expect(screen.getByText("You aren’t tracking any artworks yet, so there’s nothing to back up.")).toBeTruthy();
    expect(screen.queryAllByRole("checkbox")).toHaveLength(0);
  });
});
