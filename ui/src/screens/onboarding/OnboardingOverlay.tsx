// The welcome's steps arrive with the welcome screen; until then it draws nothing.
export default function OnboardingOverlay() {
  return null;
}
