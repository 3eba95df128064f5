import { useEffect, useMemo, useState, type ReactNode } from "react";
import type { PentimoBridge } from "./bridge";
import { make_context } from "./context";
import { read_text, STORAGE_KEYS, write_text } from "./storage";

export interface ThemeColors {
  bg: string;
  surface: string;
  surface2: string;
  surface3: string;
  border: string;
  accent: string;
  text: string;
  textMuted: string;
  danger: string;
}

export interface Theme {
  id: string;
  label: string;
  light: boolean;
  colors: ThemeColors;
}

function theme(id: string, label: string, light: boolean, c: string[]): Theme {
  const [bg, surface, surface2, surface3, border, accent, text, textMuted, danger] = c;
  return { id, label, light, colors: { bg, surface, surface2, surface3, border, accent, text, textMuted, danger } };
}

// The stylesheet holds the same colours, one block per theme, and the boot page its own copy of
// bg and accent; a test keeps the three in agreement.
export const THEMES: readonly Theme[] = [
  theme("charcoal", "Charcoal", false, ["#131210", "#1e1c1a", "#252320", "#2c2a27", "#2d2b28", "#e07b39", "#f0ede8", "#7a7570", "#c84b31"]),
  theme("krita-blue", "Krita Blue", false, ["#1e1e24", "#26262e", "#2e2f39", "#383a45", "#34353f", "#2e86de", "#f5f6fa", "#a0a0b0", "#ff6b6b"]),
  theme("electric-cyan", "Electric Cyan", false, ["#1a1d24", "#22262f", "#2a2f39", "#333944", "#2f353f", "#00d2d3", "#eef6f7", "#8b98a0", "#ff6b6b"]),
  theme("sunset-coral", "Sunset Coral", false, ["#201e22", "#2a2529", "#322c31", "#3a333a", "#383036", "#ff6b6b", "#f5f0ee", "#a89a97", "#c84b31"]),
  theme("tokyo-night", "Tokyo Night", false, ["#1a1b26", "#1f2335", "#24283b", "#2f344d", "#2c3049", "#7aa2f7", "#c0caf5", "#8891bd", "#f7768e"]),
  theme("true-black", "True Black", false, ["#000000", "#0d0d0d", "#161616", "#202020", "#262626", "#8b5cf6", "#f2f2f2", "#8a8a8a", "#ff5c5c"]),
  theme("gallery", "Gallery", true, ["#efe7d8", "#fffcf6", "#f5eee0", "#ebe1cd", "#ddd0b4", "#b1531f", "#2a2016", "#7c6f57", "#b13a2c"]),
  theme("overcast", "Overcast", true, ["#eceef2", "#ffffff", "#e3e6ed", "#d7dbe5", "#cdd2df", "#3d6fa5", "#23262f", "#5b6274", "#c23b3b"]),
];

export const DEFAULT_THEME = "charcoal";

export function is_theme_id(id: unknown): id is string {
  return typeof id === "string" && THEMES.some((t) => t.id === id);
}

/** The stored theme id, or the default for a missing or unknown one. */
export function read_stored_theme(): string {
  const id = read_text(STORAGE_KEYS.theme);
  return is_theme_id(id) ? id : DEFAULT_THEME;
}

export function apply_theme(id: string): void {
  document.documentElement.setAttribute("data-theme", id);
}

/**
 * See-through surfaces become plain where the host says its web view draws no backdrop blur: the
 * style rules cannot tell, since such a web view still accepts the blur rule.
 */
export function apply_surfaces(bridge: PentimoBridge | null): void {
  if (bridge?.app?.blur === false) document.documentElement.setAttribute("data-surfaces", "plain");
  else document.documentElement.removeAttribute("data-surfaces");
}

interface ThemeValue {
  theme: string;
  setTheme: (id: string) => void;
}

const [ThemeContext, useTheme] = make_context<ThemeValue>("useTheme must be used within a ThemeProvider");
export { useTheme };

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState(read_stored_theme);
  useEffect(() => {
    apply_theme(theme);
    write_text(STORAGE_KEYS.theme, theme);
  }, [theme]);
  const value = useMemo<ThemeValue>(
    () => ({ theme, setTheme: (id: string) => setThemeState(is_theme_id(id) ? id : DEFAULT_THEME) }),
    [theme],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}
