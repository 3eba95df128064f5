import { lazy } from "react";

// The four parts of the page that load only when first needed.
export const SettingsModal = lazy(() => import("../screens/settings/SettingsModal"));
export const RestoreModal = lazy(() => import("../screens/restore/RestoreModal"));
export const OnboardingOverlay = lazy(() => import("../screens/onboarding/OnboardingOverlay"));
export const TourOverlay = lazy(() => import("../screens/tour/TourOverlay"));
