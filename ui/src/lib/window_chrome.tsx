import { useEffect, useMemo, type ReactNode } from "react";
import { get_bridge } from "./bridge";
import { make_context } from "./context";
import { useStoredFlag } from "./preferences";
import { STORAGE_KEYS } from "./storage";

interface WindowChromeValue {
  customTitleBar: boolean;
  toggle: () => void;
}

const [WindowChromeContext, useWindowChrome] = make_context<WindowChromeValue>(
  "useWindowChrome must be used within a WindowChromeProvider",
);
export { useWindowChrome };

export function WindowChromeProvider({ children }: { children: ReactNode }) {
  const [customTitleBar, toggle] = useStoredFlag(STORAGE_KEYS.customTitlebar, true);
  useEffect(() => {
    // The native frame is off while the page draws its own title bar.
    get_bridge()?.window.setDecorations(!customTitleBar).catch(() => {});
  }, [customTitleBar]);
  const value = useMemo(() => ({ customTitleBar, toggle }), [customTitleBar]);
  return <WindowChromeContext.Provider value={value}>{children}</WindowChromeContext.Provider>;
}
