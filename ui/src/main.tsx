import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource/jetbrains-mono/cyrillic-400.css";
import "@fontsource/jetbrains-mono/greek-400.css";
import "@fontsource/jetbrains-mono/latin-400.css";
import "@fontsource/jetbrains-mono/latin-ext-400.css";
import "@fontsource/jetbrains-mono/vietnamese-400.css";
import "./styles/tokens.css";
import "./styles/base.css";
import "./styles/components.css";
import "./styles/shell.css";
import "./styles/screens.css";
import "./styles/guide.css";
import "./styles/settings.css";

import { createRoot } from "react-dom/client";
import { get_bridge } from "./lib/bridge";
import { apply_surfaces, apply_theme, read_stored_theme } from "./lib/theme";
import { App } from "./shell/App";

apply_theme(read_stored_theme());
apply_surfaces(get_bridge());
// The page never shows the web view's own context menu.
window.addEventListener("contextmenu", (e) => e.preventDefault());
createRoot(document.getElementById("root") as HTMLElement).render(<App />);
