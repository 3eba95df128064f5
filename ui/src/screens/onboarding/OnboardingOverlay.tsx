import { CheckIcon, ShieldCheckIcon, UserIcon } from "@phosphor-icons/react";
import { useId, useState, type FormEvent } from "react";
import { Button } from "../../components/Button";
import { useOnboarding } from "../../lib/onboarding";
import { useAuthorName } from "../../lib/preferences";
import { THEMES, useTheme } from "../../lib/theme";
import { useWindowDrag, WindowControls } from "../../components/WindowControls";

export const AUTHOR_NAME_MAX = 80;
const STEP_COUNT = 2;

function StepDots({ current }: { current: number }) {
  return (
    <div className="welcome-dots" role="img" aria-label={"Step " + current + " of " + STEP_COUNT}>
      {Array.from({ length: STEP_COUNT }, (_, i) => (
        <span key={i} className="welcome-dot" data-current={i + 1 === current ? "true" : undefined} />
      ))}
    </div>
  );
}

/** The dots for the step and its two buttons; `onNext` absent makes the main button submit the step's form. */
function StepFooter(props: { current: number; other: string; onOther: () => void; next: string; onNext?: () => void }) {
  return (
    <div className="welcome-footer">
      <StepDots current={props.current} />
      <span className="fill" />
      <Button variant="ghost" onClick={props.onOther}>
        {props.other}
      </Button>
      <Button variant="primary" type={props.onNext ? "button" : "submit"} onClick={props.onNext}>
        {props.next}
      </Button>
    </div>
  );
}

function NameStep({ headingId, onNext, onSkip }: { headingId: string; onNext: () => void; onSkip: () => void }) {
  const { authorName, setAuthorName } = useAuthorName();
  const fieldId = useId();
  const captionId = useId();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onNext();
  };
  return (
    <form className="welcome-step welcome-step-name" onSubmit={submit}>
      <img className="welcome-logo" src="/logo.svg" width={40} height={40} alt="" draggable={false} />
      <h1 id={headingId} className="welcome-heading">
        Welcome to pentimo
      </h1>
      <p className="welcome-text">Two quick things before you start. You can change both later in Settings.</p>
      <div className="welcome-field">
        <label htmlFor={fieldId} className="welcome-field-label">
          <UserIcon size={14} aria-hidden />
          Your name
        </label>
        <input
          id={fieldId}
          className="text-field welcome-name"
          autoFocus
          autoComplete="off"
          spellCheck={false}
          placeholder="You"
          maxLength={AUTHOR_NAME_MAX}
          aria-describedby={captionId}
          value={authorName}
          onChange={(e) => setAuthorName(e.target.value)}
        />
        <span id={captionId} className="welcome-caption">
          Shown as the author of each version you save.
        </span>
      </div>
      <div className="welcome-privacy">
        <ShieldCheckIcon size={16} className="welcome-privacy-icon" aria-hidden />
        <p>
          <strong>Everything stays on this computer.</strong>
          {" pentimo has no accounts and sends nothing anywhere — your name, your art and its history never leave your machine."}
        </p>
      </div>
      <StepFooter current={1} other="Skip" onOther={onSkip} next="Next" />
    </form>
  );
}

function ThemePreview({ id }: { id: string }) {
  // Drawn with the theme's own colours: the preview attribute selects that theme's block of tokens.
  return (
    <span className="theme-preview" data-theme-preview={id} aria-hidden>
      <span className="theme-preview-side">
        <span className="theme-preview-accent-bar" />
        <span className="theme-preview-bar" />
        <span className="theme-preview-bar" />
      </span>
      <span className="theme-preview-content">
        <span className="theme-preview-line" />
        <span className="theme-preview-line theme-preview-line-short" />
        <span className="theme-preview-block" />
        <span className="theme-preview-pill" />
      </span>
    </span>
  );
}

function ThemeStep({ headingId, onBack, onDone }: { headingId: string; onBack: () => void; onDone: () => void }) {
  const { theme, setTheme } = useTheme();
  const group = useId();
  return (
    <section className="welcome-step welcome-step-theme">
      <h1 id={headingId} className="welcome-heading">
        Pick a look
      </h1>
      <p className="welcome-text">The app changes as you click, so you can see it for real.</p>
      <div className="welcome-themes" role="radiogroup" aria-label="Theme">
        {THEMES.map((t) => {
          const chosen = t.id === theme;
          return (
            <label key={t.id} className="theme-card" data-chosen={chosen ? "true" : undefined}>
              <input type="radio" className="theme-card-input" name={group} value={t.id} checked={chosen} onChange={() => setTheme(t.id)} />
              <span className="theme-card-frame">
                <ThemePreview id={t.id} />
                {chosen && (
                  <span className="theme-card-check" aria-hidden>
                    <CheckIcon size={12} weight="bold" />
                  </span>
                )}
              </span>
              <span className="theme-card-label">{t.label}</span>
            </label>
          );
        })}
      </div>
      <StepFooter current={2} other="Back" onOther={onBack} next="Get started" onNext={onDone} />
    </section>
  );
}

/** The first-start welcome over the whole window: the author name, then a colour theme. */
export default function OnboardingOverlay() {
  const { finish } = useOnboarding();
  const { dragging, onMouseDown } = useWindowDrag();
  // The overlay is mounted afresh each time the welcome becomes active, so it always opens on the name.
  const [step, setStep] = useState<"name" | "theme">("name");
  const headingId = useId();
  return (
    <div className="welcome" role="dialog" aria-modal="true" aria-labelledby={headingId}>
      <div className="welcome-strip" data-pentimo-drag-region={dragging ? "" : undefined} onMouseDown={onMouseDown}>
        {dragging && <WindowControls />}
      </div>
      <div className="welcome-body" data-step={step}>
        {step === "name" ? (
          <NameStep headingId={headingId} onNext={() => setStep("theme")} onSkip={finish} />
        ) : (
          <ThemeStep headingId={headingId} onBack={() => setStep("name")} onDone={finish} />
        )}
      </div>
    </div>
  );
}
