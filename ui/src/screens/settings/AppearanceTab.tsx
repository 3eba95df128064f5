import { CaretDownIcon, PaintBrushIcon, UserIcon } from "@phosphor-icons/react";
import { Button } from "../../components/Button";
import { DropdownMenu } from "../../components/DropdownMenu";
import { useOnboarding } from "../../lib/onboarding";
import { useArtistMode, useAuthorName, useLegacyHistory } from "../../lib/preferences";
import { THEMES, useTheme, type Theme } from "../../lib/theme";
import { useTour } from "../../lib/tour";
import { useWindowChrome } from "../../lib/window_chrome";
import { SettingBlock, SwitchRow } from "./SettingRows";

function ThemeSwatch({ theme }: { theme: Theme }) {
  return (
    <span className="theme-swatch" style={{ background: theme.colors.bg }} aria-hidden>
      <span className="theme-swatch-dot" style={{ background: theme.colors.accent }} />
    </span>
  );
}

function ThemeName({ theme }: { theme: Theme }) {
  return (
    <span className="theme-name">
      <ThemeSwatch theme={theme} />
      <span>{theme.label}</span>
    </span>
  );
}

export function AppearanceTab({ onClose }: { onClose: () => void }) {
  const { artistMode, toggle: toggleArtist } = useArtistMode();
  const { customTitleBar, toggle: toggleTitleBar } = useWindowChrome();
  const { legacy, toggle: toggleLegacy } = useLegacyHistory();
  const { authorName, setAuthorName } = useAuthorName();
  const { theme, setTheme } = useTheme();
  const tour = useTour();
  const onboarding = useOnboarding();
  const chosen = THEMES.find((t) => t.id === theme) ?? THEMES[0];

  return (
    <div className="settings-tab">
      <SwitchRow
        label="Artist view"
        caption="Plain-language labels and version numbers instead of the technical view."
        active={artistMode}
        onToggle={toggleArtist}
      />
      <SwitchRow
        label="Custom title bar"
        caption="Use pentimo's own title bar instead of your operating system's native window frame."
        active={customTitleBar}
        onToggle={toggleTitleBar}
      />
      <SwitchRow
        label="Legacy version history"
        caption="Bring back the old History and Branches tabs alongside the version map."
        active={legacy}
        onToggle={toggleLegacy}
      />
      <SettingBlock icon={UserIcon} title="Your name" caption="Shown as the author of new versions.">
        <input
          className="settings-input inset-well"
          type="text"
          aria-label="Your name"
          placeholder="You"
          value={authorName}
          onChange={(e) => setAuthorName(e.target.value)}
        />
      </SettingBlock>
      <SettingBlock icon={PaintBrushIcon} title="Theme">
        <div className="settings-theme">
          <DropdownMenu
            minWidth={200}
            triggerLabel="Theme"
            triggerClassName="settings-theme-trigger"
            items={THEMES.map((t) => ({ id: t.id, label: <ThemeName theme={t} />, selected: t.id === chosen.id, onSelect: () => setTheme(t.id) }))}
            trigger={(open) => (
              <span className="select-box" data-open={open ? "true" : "false"}>
                <ThemeName theme={chosen} />
                <CaretDownIcon size={12} weight="bold" className="select-caret" />
              </span>
            )}
          />
        </div>
      </SettingBlock>
      <div className="settings-buttons">
        <Button
          onClick={() => {
            tour.restart();
            onClose();
          }}
        >
          Replay tour
        </Button>
        <Button
          onClick={() => {
            onboarding.restart();
            onClose();
          }}
        >
          Replay welcome
        </Button>
      </div>
    </div>
  );
}
