import { render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { stored_panel_size } from "../hooks/useResizablePanel";
import { AppProviders } from "../shell/App";
import { useCpuBudget } from "./cpu_budget";
import { useOnboarding } from "./onboarding";
import {
  mark_repo_checked,
  useArtistMode,
  useAuthorName,
  useLegacyHistory,
  was_repo_checked,
} from "./preferences";
import { useRepository } from "./repository";
import { STORAGE_KEYS } from "./storage";
import { useTheme } from "./theme";
import { useWindowChrome } from "./window_chrome";

interface Seen {
  theme: string;
  budget: number;
  artistMode: boolean;
  legacy: boolean;
  author: string;
  customTitleBar: boolean;
  repositories: string[];
  currentId: string;
  current: string | null;
  welcome: boolean;
}

function Probe({ seen }: { seen: Partial<Seen> }) {
  const repo = useRepository();
  Object.assign(seen, {
    theme: useTheme().theme,
    budget: useCpuBudget().budget,
    artistMode: useArtistMode().artistMode,
    legacy: useLegacyHistory().legacy,
    author: useAuthorName().authorName,
    customTitleBar: useWindowChrome().customTitleBar,
    repositories: repo.repositories.map((r) => r.id),
    currentId: repo.currentId,
    current: repo.current?.id ?? null,
    welcome: useOnboarding().active,
  });
  return null;
}

function start(stored: Record<string, string>): Seen {
  for (const [key, value] of Object.entries(stored)) window.localStorage.setItem(key, value);
  const seen: Partial<Seen> = {};
  render(
    <AppProviders>
      <Probe seen={seen} />
    </AppProviders>,
  );
  return seen as Seen;
}

const artwork = (path: string) => ({ id: path, name: path.slice(1, -4), path });

describe("stored preferences", () => {
  afterEach(() => vi.restoreAllMocks());

  it("gives every default on empty storage, and writes the values back at start", () => {
    const seen = start({});
    expect(seen).toMatchObject({
      theme: "charcoal",
      budget: 75,
      artistMode: true,
      legacy: false,
      author: "",
      customTitleBar: true,
      repositories: [],
      currentId: "",
      current: null,
      welcome: true,
    });
    const written = (key: string) => window.localStorage.getItem(key);
    expect(written(STORAGE_KEYS.theme)).toBe("charcoal");
    expect(written(STORAGE_KEYS.cpuBudget)).toBe("75");
    expect(written(STORAGE_KEYS.artistMode)).toBe("true");
    expect(written(STORAGE_KEYS.legacyHistory)).toBe("false");
    expect(written(STORAGE_KEYS.customTitlebar)).toBe("true");
    expect(written(STORAGE_KEYS.repositories)).toBe("[]");
    expect(written(STORAGE_KEYS.repository)).toBe("");
  });

  const cases: [string, Record<string, string>, Partial<Seen>][] = [
    ["an unknown theme id falls back to charcoal", { [STORAGE_KEYS.theme]: "neon" }, { theme: "charcoal" }],
    ["a known theme is kept", { [STORAGE_KEYS.theme]: "gallery" }, { theme: "gallery" }],
    ["a budget that is not a preset is 75", { [STORAGE_KEYS.cpuBudget]: "60" }, { budget: 75 }],
    ["a budget that is not a number is 75", { [STORAGE_KEYS.cpuBudget]: "lots" }, { budget: 75 }],
    ["a preset budget is kept", { [STORAGE_KEYS.cpuBudget]: "50" }, { budget: 50 }],
    ["artist mode off only for false", { [STORAGE_KEYS.artistMode]: "false" }, { artistMode: false }],
    ["artist mode: any other text is off", { [STORAGE_KEYS.artistMode]: "yes" }, { artistMode: false }],
    ["legacy history on only for true", { [STORAGE_KEYS.legacyHistory]: "true" }, { legacy: true }],
    ["legacy history: other text is off", { [STORAGE_KEYS.legacyHistory]: "1" }, { legacy: false }],
    ["custom title bar off for false", { [STORAGE_KEYS.customTitlebar]: "false" }, { customTitleBar: false }],
    ["a list that is not JSON is empty", { [STORAGE_KEYS.repositories]: "[{" }, { repositories: [], current: null }],
    ["a list that is not an array is empty", { [STORAGE_KEYS.repositories]: '{"id":"x"}' }, { repositories: [] }],
    [
      "no stored current id: the first artwork",
      { [STORAGE_KEYS.repositories]: JSON.stringify([artwork("/a.kra"), artwork("/b.kra")]) },
      { currentId: "/a.kra", current: "/a.kra" },
    ],
    [
      "a stored empty id stays empty, the first artwork is still current",
      { [STORAGE_KEYS.repositories]: JSON.stringify([artwork("/a.kra")]), [STORAGE_KEYS.repository]: "" },
      { currentId: "", current: "/a.kra" },
    ],
    [
      "a current id that names no artwork: the first is current",
      { [STORAGE_KEYS.repositories]: JSON.stringify([artwork("/a.kra"), artwork("/b.kra")]), [STORAGE_KEYS.repository]: "/gone.kra" },
      { current: "/a.kra" },
    ],
    [
      "a stored current id is kept",
      { [STORAGE_KEYS.repositories]: JSON.stringify([artwork("/a.kra"), artwork("/b.kra")]), [STORAGE_KEYS.repository]: "/b.kra" },
      { current: "/b.kra" },
    ],
    ["a stored author name hides the welcome", { [STORAGE_KEYS.authorName]: "Ada" }, { author: "Ada", welcome: false }],
    ["a finished tour hides the welcome", { [STORAGE_KEYS.tourCompleted]: "true" }, { welcome: false }],
  ];
  it.each(cases)("%s", (_name, stored, expected) => {
    expect(start(stored)).toMatchObject(expected);
  });

  it("an unknown theme is written back as charcoal", () => {
    start({ [STORAGE_KEYS.theme]: "neon" });
    expect(window.localStorage.getItem(STORAGE_KEYS.theme)).toBe("charcoal");
    expect(document.documentElement.getAttribute("data-theme")).toBe("charcoal");
  });

  it("storage that cannot be read or written gives the defaults and stops nothing", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(start({})).toMatchObject({ theme: "charcoal", budget: 75, artistMode: true, repositories: [], welcome: false });
    expect(was_repo_checked("/a.kra")).toBe(false);
    mark_repo_checked("/a.kra");
  });

  it("checked artworks are recorded once; a stored value that is not an array counts as none", () => {
    window.localStorage.setItem(STORAGE_KEYS.checkedRepos, '"x"');
    expect(was_repo_checked("/a.kra")).toBe(false);
    mark_repo_checked("/a.kra");
    mark_repo_checked("/a.kra");
    expect(window.localStorage.getItem(STORAGE_KEYS.checkedRepos)).toBe('["/a.kra"]');
    expect(was_repo_checked("/a.kra")).toBe(true);
  });

  it.each([
    ["missing", null, 280],
    ["inside the bounds", "300", 300],
    ["below the bounds", "100", 240],
    ["above the bounds", "999", 320],
    ["not a number", "wide", 280],
    ["a number with a unit", "300px", 280],
  ])("the side panel width when %s", (_name, stored, expected) => {
    if (stored !== null) window.localStorage.setItem(STORAGE_KEYS.sidebarWidth, stored);
    expect(stored_panel_size({ axis: "x", min: 240, max: 320, initial: 280, storageKey: STORAGE_KEYS.sidebarWidth })).toBe(expected);
  });
});
