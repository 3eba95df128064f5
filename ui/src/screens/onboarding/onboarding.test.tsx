import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { should_show_welcome, useOnboarding } from "../../lib/onboarding";
import { STORAGE_KEYS } from "../../lib/storage";
import { AppProviders } from "../../shell/App";
import { AppShell } from "../../shell/AppShell";

function Replay() {
  const { restart } = useOnboarding();
  return <button onClick={restart}>replay welcome</button>;
}

async function open_welcome() {
  render(
    <AppProviders>
      <Replay />
      <AppShell />
    </AppProviders>,
  );
  return screen.findByRole("dialog", { name: "Welcome to pentimo" });
}

const stored = (key: string) => window.localStorage.getItem(key);
const themes = () => screen.getAllByRole("radio") as HTMLInputElement[];

describe("whether the welcome shows", () => {
  it.each<[string, Record<string, string>, boolean]>([
    ["nothing stored", {}, true],
    ["the welcome finished", { [STORAGE_KEYS.onboardingCompleted]: "true" }, false],
    ["the tour finished", { [STORAGE_KEYS.tourCompleted]: "true" }, false],
    ["a name stored", { [STORAGE_KEYS.authorName]: "Ada" }, false],
    ["a name of blanks only", { [STORAGE_KEYS.authorName]: "  " }, true],
    ["a flag that is not true", { [STORAGE_KEYS.onboardingCompleted]: "yes" }, true],
  ])("%s: %s", (_name, values, shows) => {
    for (const [k, v] of Object.entries(values)) window.localStorage.setItem(k, v);
    expect(should_show_welcome()).toBe(shows);
  });
});

describe("the welcome", () => {
  it("takes the name, keystroke by keystroke, and goes to the theme step on Enter", async () => {
    const welcome = await open_welcome();
    expect(welcome.querySelector("h1")?.textContent).toBe("Welcome to pentimo");
    expect(screen.getByText("Two quick things before you start. You can change both later in Settings.")).toBeTruthy();
    const field = screen.getByLabelText("Your name") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect([field.placeholder, field.maxLength]).toEqual(["You", 80]);
    expect(screen.getByText("Shown as the author of each version you save.")).toBeTruthy();
    expect(welcome.querySelector(".welcome-privacy")?.textContent).toBe(
      "Everything stays on this computer. pentimo has no accounts and sends nothing anywhere — your name, your art and its history never leave your machine.",
    );
    expect(screen.getByRole("img", { name: "Step 1 of 2" })).toBeTruthy();

    fireEvent.change(field, { target: { value: "A" } });
    expect(stored(STORAGE_KEYS.authorName)).toBe("A");
    fireEvent.change(field, { target: { value: "Ada <b>L</b>" } });
    expect(stored(STORAGE_KEYS.authorName)).toBe("Ada <b>L</b>");
    fireEvent.submit(field);
    expect(screen.getByRole("heading", { name: "Pick a look" })).toBeTruthy();
    expect(screen.getByRole("img", { name: "Step 2 of 2" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect((screen.getByLabelText("Your name") as HTMLInputElement).value).toBe("Ada <b>L</b>");
  });

  it("applies each theme as it is chosen and finishes with Get started, leaving the tour unmarked", async () => {
    await open_welcome();
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(screen.getByRole("radiogroup", { name: "Theme" })).toBeTruthy();
    expect(themes().map((r) => r.closest("label")?.textContent)).toEqual([
      "Charcoal",
      "Krita Blue",
      "Electric Cyan",
      "Sunset Coral",
      "Tokyo Night",
      "True Black",
      "Gallery",
      "Overcast",
    ]);
    expect(themes().filter((r) => r.checked).map((r) => r.value)).toEqual(["charcoal"]);
    const previews = [...document.querySelectorAll("[data-theme-preview]")].map((p) => p.getAttribute("data-theme-preview"));
    expect(previews).toEqual(themes().map((r) => r.value));

    fireEvent.click(screen.getByRole("radio", { name: "Gallery" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("gallery");
    expect(stored(STORAGE_KEYS.theme)).toBe("gallery");
    expect(themes().filter((r) => r.checked).map((r) => r.value)).toEqual(["gallery"]);
    expect(screen.getByRole("radio", { name: "Gallery" }).closest("label")?.getAttribute("data-chosen")).toBe("true");

    fireEvent.click(screen.getByRole("button", { name: "Get started" }));
    expect(screen.queryByRole("dialog", { name: "Welcome to pentimo" })).toBeNull();
    expect(stored(STORAGE_KEYS.onboardingCompleted)).toBe("true");
    expect(stored(STORAGE_KEYS.tourCompleted)).toBeNull();
  });

  it("Skip finishes at once; replaying opens it again on the name step, even after leaving from the theme step", async () => {
    await open_welcome();
    fireEvent.click(screen.getByRole("button", { name: "Skip" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(stored(STORAGE_KEYS.onboardingCompleted)).toBe("true");

    const replay = async () => {
      await act(async () => fireEvent.click(screen.getByText("replay welcome")));
      await screen.findByRole("dialog", { name: "Welcome to pentimo" });
    };
    await replay();
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    fireEvent.click(screen.getByRole("button", { name: "Get started" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await replay();
    expect(screen.getByLabelText("Your name")).toBeTruthy();
  });
});
