import type { Icon } from "@phosphor-icons/react";
import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useDismiss } from "../hooks/useDismiss";
import { useShowHide } from "../hooks/useShowHide";

export interface MenuItem {
  id: string;
  label: ReactNode;
  detail?: ReactNode;
  icon?: Icon;
  selected?: boolean;
  disabled?: boolean;
  separator?: boolean;
  tourId?: string;
  onSelect?: () => void;
  /** Shown at the item's right while the pointer is over it. */
  action?: ReactNode;
}

export interface DropdownMenuProps {
  trigger: (open: boolean) => ReactNode;
  items: MenuItem[];
  footer?: MenuItem[];
  minWidth?: number;
  align?: "left" | "right";
  forceOpen?: boolean;
  fullWidth?: boolean;
  disabled?: boolean;
  triggerClassName?: string;
  triggerLabel?: string;
}

export interface MenuPlacement {
  top: number;
  left?: number;
  right?: number;
  minWidth: number;
}

const MENU_GAP = 4;

/** 4 px under the trigger; its left edge on the trigger's, or its right edge on the trigger's right edge. */
export function place_menu(
  trigger: { left: number; right: number; bottom: number; width: number },
  windowWidth: number,
  align: "left" | "right",
  minWidth: number,
  fullWidth: boolean,
): MenuPlacement {
  const width = fullWidth ? trigger.width : minWidth;
  const top = trigger.bottom + MENU_GAP;
  return align === "left" ? { top, left: trigger.left, minWidth: width } : { top, right: windowWidth - trigger.right, minWidth: width };
}

function MenuItemRow({ item, align, onChosen }: { item: MenuItem; align: "left" | "right"; onChosen: () => void }) {
  const IconComponent = item.icon;
  return (
    <div className="menu-item-row" data-separator={item.separator ? "true" : undefined}>
      <button
        type="button"
        role="menuitem"
        className="menu-item"
        data-selected={item.selected ? "true" : undefined}
        data-align={align}
        data-tour-id={item.tourId}
        disabled={item.disabled}
        onClick={() => {
          item.onSelect?.();
          onChosen();
        }}
      >
        {align === "left" && <span className="menu-item-check">{item.selected ? "✓" : ""}</span>}
        {IconComponent && <IconComponent size={14} className="menu-item-icon" />}
        <span className="menu-item-text">
          <span className="menu-item-label">{item.label}</span>
          {item.detail !== undefined && <span className="menu-item-detail mono">{item.detail}</span>}
        </span>
      </button>
      {item.action !== undefined && <span className="menu-item-action">{item.action}</span>}
    </div>
  );
}

export function DropdownMenu({
  trigger,
  items,
  footer,
  minWidth = 200,
  align = "left",
  forceOpen = false,
  fullWidth = false,
  disabled = false,
  triggerClassName,
  triggerLabel,
}: DropdownMenuProps) {
  const [userOpen, setUserOpen] = useState(false);
  const open = !disabled && (forceOpen || userOpen);
  const { mounted, visible } = useShowHide(open);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = useState<MenuPlacement | null>(null);
  const menuId = useId();

  useEffect(() => {
    if (!forceOpen) setUserOpen(false);
  }, [forceOpen]);

  useLayoutEffect(() => {
    if (!open || !triggerRef.current) return;
    setPlacement(place_menu(triggerRef.current.getBoundingClientRect(), window.innerWidth, align, minWidth, fullWidth));
  }, [open, align, minWidth, fullWidth]);

  useDismiss(open, [triggerRef, menuRef], () => setUserOpen(false));

  const chosen = () => setUserOpen(false);
  return (
    <>
      <button
        ref={triggerRef}
        type="button"
        className={["menu-trigger", fullWidth ? "menu-trigger-full" : "", triggerClassName ?? ""].filter(Boolean).join(" ")}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        aria-label={triggerLabel}
        disabled={disabled}
        onClick={() => setUserOpen((o) => !o)}
      >
        {trigger(open)}
      </button>
      {mounted &&
        createPortal(
          <div
            ref={menuRef}
            id={menuId}
            role="menu"
            className="menu glass"
            data-align={align}
            data-visible={visible && placement !== null ? "true" : "false"}
            style={
              placement
                ? { top: placement.top, left: placement.left, right: placement.right, minWidth: placement.minWidth }
                : { visibility: "hidden" }
            }
          >
            <div className="menu-items">
              {items.map((item) => (
                <MenuItemRow key={item.id} item={item} align={align} onChosen={chosen} />
              ))}
            </div>
            {footer && footer.length > 0 && (
              <div className="menu-footer">
                {footer.map((item) => (
                  <MenuItemRow key={item.id} item={item} align={align} onChosen={chosen} />
                ))}
              </div>
            )}
          </div>,
          document.body,
        )}
    </>
  );
}
