// Times and names as the screens show them.

type TimeInput = Date | string | number;

function to_ms(time: TimeInput): number {
  return time instanceof Date ? time.getTime() : typeof time === "number" ? time : Date.parse(time);
}

// Making a date format is far dearer than using one, and a screen may show hundreds of dates.
const monthDayFormats = new Map<string, Intl.DateTimeFormat>();

function month_day(ms: number, locale?: string): string {
  const name = locale ?? "";
  let format = monthDayFormats.get(name);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric" });
    monthDayFormats.set(name, format);
  }
  return format.format(ms);
}

/** "just now", "{m}m ago", "{h}h ago", "{d}d ago", else the short month and day. */
export function format_relative_time(time: TimeInput, now: TimeInput = Date.now(), locale?: string): string {
  const minutes = Math.round((to_ms(now) - to_ms(time)) / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.round(hours / 24);
  if (days < 7) return `${days}d ago`;
  return month_day(to_ms(time), locale);
}

/** The short month, day and year, then " · " and the time on the 24-hour clock. */
export function format_full_date(time: TimeInput, locale?: string): string {
  const date = new Date(to_ms(time));
  const day = date.toLocaleDateString(locale, { month: "short", day: "numeric", year: "numeric" });
  const hh = String(date.getHours()).padStart(2, "0");
  const mm = String(date.getMinutes()).padStart(2, "0");
  return `${day} · ${hh}:${mm}`;
}

export function base_name(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

/** A file's name for people: no folders, no extension or numbered suffix, blanks for - and _. */
export function display_name(path: string): string {
  const inner = path.lastIndexOf("::");
  const base = base_name(inner >= 0 ? path.slice(inner + 2) : path);
  const dot = base.lastIndexOf(".");
  let name = dot >= 0 ? base.slice(0, dot) : base;
  name = name.replace(/\.\d+$/, "");
  name = name.replace(/[-_]+/g, " ").trim();
  return name || base;
}

export function title_case(text: string): string {
  return text
    .replace(/[-_]+/g, " ")
    .split(" ")
    .filter((word) => word.length > 0)
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(" ");
}
