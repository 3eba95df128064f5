// The page's preferences live in the web view's local storage under keys that begin "pentimo:".
// Storage may be missing, full or refused; the page never stops for it: reads give null and writes
// are dropped.

export const STORAGE_KEYS = {
  theme: "pentimo:theme",
  cpuBudget: "pentimo:cpu-budget",
  artistMode: "pentimo:artist-mode",
  legacyHistory: "pentimo:legacy-history",
  authorName: "pentimo:author-name",
  checkedRepos: "pentimo:checked-repos",
  repository: "pentimo:repository",
  repositories: "pentimo:repositories",
  sidebarWidth: "pentimo:sidebar-width",
  customTitlebar: "pentimo:custom-titlebar",
  mapShowAll: "pentimo:map-show-all",
  onboardingCompleted: "pentimo:onboarding-completed",
  tourCompleted: "pentimo:tour-completed",
} as const;

export function perf_log_key(artworkPath: string): string {
  return `pentimo:perf:${artworkPath}`;
}

export function read_text(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function write_text(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A full or refused storage only loses the preference.
  }
}

/** The stored JSON value, or null when it is missing or not JSON. */
export function read_json(key: string): unknown {
  const text = read_text(key);
  if (text === null) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

/** The stored JSON array, or an empty list for anything else. */
export function read_json_array(key: string): unknown[] {
  const value = read_json(key);
  return Array.isArray(value) ? value : [];
}

export function write_json(key: string, value: unknown): void {
  write_text(key, JSON.stringify(value));
}

/** A "true"/"false" flag: `absentIsOn` decides the missing key; otherwise only "true" is on. */
export function read_flag(key: string, absentIsOn: boolean): boolean {
  const text = read_text(key);
  if (text === null) return absentIsOn;
  return text === "true";
}

export function write_flag(key: string, on: boolean): void {
  write_text(key, on ? "true" : "false");
}
