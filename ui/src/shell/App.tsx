import type { ReactNode } from "react";
import { CpuBudgetProvider } from "../lib/cpu_budget";
import { OnboardingProvider } from "../lib/onboarding";
import { ArtistModeProvider, AuthorNameProvider, LegacyHistoryProvider } from "../lib/preferences";
import { RepositoryProvider } from "../lib/repository";
import { ThemeProvider } from "../lib/theme";
import { ToastProvider } from "../lib/toast";
import { TourProvider } from "../lib/tour";
import { WindowChromeProvider } from "../lib/window_chrome";
import { AppShell } from "./AppShell";
import { LeftClickHint } from "./LeftClickHint";

/** The providers in their order: one further in may use every one further out. */
export function AppProviders({ children }: { children: ReactNode }) {
  return (
    <ToastProvider>
      <LeftClickHint />
      <RepositoryProvider>
        <ThemeProvider>
          <ArtistModeProvider>
            <LegacyHistoryProvider>
              <AuthorNameProvider>
                <WindowChromeProvider>
                  <CpuBudgetProvider>
                    <OnboardingProvider>
                      <TourProvider>{children}</TourProvider>
                    </OnboardingProvider>
                  </CpuBudgetProvider>
                </WindowChromeProvider>
              </AuthorNameProvider>
            </LegacyHistoryProvider>
          </ArtistModeProvider>
        </ThemeProvider>
      </RepositoryProvider>
    </ToastProvider>
  );
}

export function App() {
  return (
    <AppProviders>
      <AppShell />
    </AppProviders>
  );
}
