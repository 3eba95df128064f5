// The guided tour's steps and the rules for walking them. A step applies when it has no condition
// or its condition holds; steps that do not apply are left out of the walk and of the count.

export interface TourConditions {
  legacy: boolean;
  hasVersions: boolean;
  hasOtherBranches: boolean;
  dirty: boolean;
}

export type TourView = "changes" | "map" | "history" | "branches" | "performance";

export interface TourStep {
  /** The `data-tour-id` of the element the step points at. */
  tourId: string;
  title: string;
  body: string;
  /** The main-screen view switched to before the element is looked for. */
  view?: TourView;
  when?: (c: TourConditions) => boolean;
}

export const NO_CONDITIONS: TourConditions = { legacy: false, hasVersions: false, hasOtherBranches: false, dirty: false };

const legacy = (c: TourConditions) => c.legacy;
const hasVersions = (c: TourConditions) => c.hasVersions;
const noVersions = (c: TourConditions) => !c.hasVersions;
const dirty = (c: TourConditions) => c.dirty;
const severalLines = (c: TourConditions) => c.hasVersions && c.hasOtherBranches;

export const TOUR_STEPS: readonly TourStep[] = [
  {
    tourId: "repo-switcher",
    title: "Your artworks",
    body: "Switch between the artworks you're tracking, or track/restore another one — this opens a searchable list.",
  },
  { tourId: "changes", title: "Changes", view: "changes", body: "See what's changed in your working files since the last saved version." },
  {
    tourId: "refresh",
    title: "Rescan for changes",
    view: "changes",
    body: "If a change you made doesn't show up, click here to check the artwork again.",
  },
  { tourId: "changes-branch", title: "Your current branch", view: "changes", body: "Every version you commit here is saved onto this branch." },
  {
    tourId: "changes-unstaged",
    title: "What changed",
    view: "changes",
    body: "The layers you've painted, added or removed since your last saved version. They're all ticked, so saving keeps the whole artwork — untick one to leave it out and save it later.",
  },
  { tourId: "commit-message", title: "Describe this version", view: "changes", body: "Add a short note about what changed before committing." },
  {
    tourId: "commit-button",
    title: "Save this version",
    view: "changes",
    body: "Records the artwork as it is right now, so you can always come back to it.",
  },
  {
    tourId: "panel-options",
    title: "Panel options",
    view: "changes",
    body: "Undo your last save, discard current changes, or set work aside — all from this menu.",
  },
  {
    tourId: "panel-option-undo",
    title: "Undo",
    view: "changes",
    body: "Removes the most recent version — your changes come back as unsaved work, ready to re-save.",
  },
  {
    tourId: "panel-option-discard-all",
    title: "Discard current changes",
    view: "changes",
    body: "Reverts this artwork to its latest saved version. Anything painted since is lost.",
  },
  {
    tourId: "panel-option-stash-all",
    title: "Set this aside",
    view: "changes",
    body: "Parks your current changes off to the side without saving a version, so you can come back to them later.",
  },
  { tourId: "panel-option-stash-pop-latest", title: "Bring back latest", view: "changes", body: "Brings back the most recent work you set aside." },
  {
    tourId: "panel-option-stash-pick",
    title: "Bring back…",
    view: "changes",
    body: "Pick which set-aside work to bring back, if you've set aside more than once.",
  },
  {
    tourId: "map",
    title: "Version map",
    view: "map",
    body: "Every version you've saved, laid out oldest to newest along a line. This is the main view — drag to move around it, scroll to zoom.",
  },
  {
    tourId: "map-empty",
    title: "Nothing here yet",
    view: "map",
    when: noVersions,
    body: "Once you save your first version from the Changes tab it appears here, and every version after it joins the line.",
  },
  {
    tourId: "map-version",
    title: "One saved version",
    view: "map",
    when: hasVersions,
    body: "Each card is a version: how the artwork looked, its number and your note, and a chip for every layer that changed. A ring around the artwork marks the newest one. Click a card to open the full before/after comparison, with all the details beside it.",
  },
  {
    tourId: "map-preview",
    title: "Your unsaved work",
    view: "map",
    when: dirty,
    body: "The dashed card is where your current changes would land if you saved them. Click it to jump to Changes and save.",
  },
  {
    tourId: "map-branch",
    title: "Which line you're on",
    view: "map",
    when: hasVersions,
    body: "Every version line you've started is listed here — click one to switch to it. Hover a line to merge it into this one, or to remove it.",
  },
  {
    tourId: "map-branch-new",
    title: "Start a new line",
    view: "map",
    when: hasVersions,
    body: "Branches off from where you are now, so you can try something without touching your main work.",
  },
  {
    tourId: "map-pick",
    title: "Go back and try again",
    view: "map",
    when: hasVersions,
    body: "Pick any earlier version on the map and start a new line from there — the original stays exactly as it is.",
  },
  {
    tourId: "map-all-lines",
    title: "Show every line",
    view: "map",
    when: severalLines,
    body: "Draws all your version lines at once, each on its own row, so you can see where they split and joined.",
  },
  {
    tourId: "map-view-controls",
    title: "Getting around",
    view: "map",
    when: hasVersions,
    body: "The percentage is your zoom — click it to snap back to 100%. Next to it: fit every version on screen, and jump straight to the newest one.",
  },
  {
    tourId: "map-minimap",
    title: "Overview",
    view: "map",
    when: hasVersions,
    body: "The whole history in miniature. Drag inside it to move around a long line without zooming out.",
  },
  {
    tourId: "history",
    title: "History",
    view: "history",
    when: legacy,
    body: "Browse every saved version as a graph, and open any one to see its diff.",
  },
  {
    tourId: "history-branch",
    title: "Switch branch",
    view: "history",
    when: legacy,
    body: "Pick a different branch to see its own line of versions.",
  },
  {
    tourId: "history-versions",
    title: "Versions",
    view: "history",
    when: legacy,
    body: "Each dot is a saved version — click one to see what changed.",
  },
  { tourId: "panel-options", title: "Panel options", view: "history", when: legacy, body: "Undo your last save from here." },
  {
    tourId: "panel-option-undo",
    title: "Undo",
    view: "history",
    when: legacy,
    body: "Works the same as in Changes — removes the most recent version, ready to re-save.",
  },
  {
    tourId: "branches",
    title: "Branches",
    view: "branches",
    when: legacy,
    body: "Create, switch, and merge branches to work on variations side by side.",
  },
  {
    tourId: "branches-new",
    title: "Start a new branch",
    view: "branches",
    when: legacy,
    body: "Click here to branch off and try something without touching your main work — hover any branch below to merge or delete it.",
  },
  {
    tourId: "performance",
    title: "Performance",
    view: "performance",
    body: "See how fast saves and switches run, and how much space your version history is actually using.",
  },
  {
    tourId: "performance-stats",
    title: "Storage & speed",
    view: "performance",
    body: "This shows how much space you're saving versus a full copy of every version, plus average time for each operation.",
  },
  {
    tourId: "inspector",
    title: "Inspector",
    when: legacy,
    body: "Show or hide details about the selected version — message, author, and files changed.",
  },
  { tourId: "settings", title: "Settings", body: "Appearance, the set-aside shelf, and storage preferences all live here." },
  {
    tourId: "backup",
    title: "Back up",
    body: "Pick any of your artworks and zip them — art and full history — into one safety copy. Restoring one is in the artwork switcher.",
  },
];

export function step_applies(step: TourStep, conditions: TourConditions): boolean {
  return !step.when || step.when(conditions);
}

export function same_conditions(a: TourConditions, b: TourConditions): boolean {
  return a.legacy === b.legacy && a.hasVersions === b.hasVersions && a.hasOtherBranches === b.hasOtherBranches && a.dirty === b.dirty;
}

/** The first step after `from` (an index into the table; -1 for the start) that applies, or null. */
export function next_step_index(from: number, conditions: TourConditions, steps: readonly TourStep[] = TOUR_STEPS): number | null {
  for (let i = from + 1; i < steps.length; i++) if (step_applies(steps[i], conditions)) return i;
  return null;
}

/** The last step before `from` that applies, or null. */
export function previous_step_index(from: number, conditions: TourConditions, steps: readonly TourStep[] = TOUR_STEPS): number | null {
  for (let i = Math.min(from, steps.length) - 1; i >= 0; i--) if (step_applies(steps[i], conditions)) return i;
  return null;
}

/** Where the step at `index` stands among the steps that apply, from 0, and how many apply. */
export function step_position(
  index: number,
  conditions: TourConditions,
  steps: readonly TourStep[] = TOUR_STEPS,
): { position: number; total: number } {
  let position = 0;
  let total = 0;
  steps.forEach((step, i) => {
    if (!step_applies(step, conditions)) return;
    if (i < index) position++;
    total++;
  });
  return { position, total };
}
