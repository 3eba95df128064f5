import { Suspense } from "react";
import { useOnboarding } from "../lib/onboarding";
import { useRepository } from "../lib/repository";
import { BusyOverlay } from "./BusyOverlay";
import { EmptyState } from "./EmptyState";
import { OnboardingOverlay } from "./lazy";
import { MainLayout } from "./MainLayout";
import { RestoreHost } from "./RestoreHost";
import { RemovedNoticeHost } from "./TitleBar";

export function AppShell() {
  const { current } = useRepository();
  const onboarding = useOnboarding();
  return (
    <>
      {current ? <MainLayout key={current.id} artwork={current} /> : <EmptyState />}
      <RestoreHost />
      <RemovedNoticeHost />
      <BusyOverlay />
      {onboarding.active && (
        <Suspense fallback={null}>
          <OnboardingOverlay />
        </Suspense>
      )}
    </>
  );
}
