import type { ButtonHTMLAttributes } from "react";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "default" | "primary" | "destructive" | "ghost";
  size?: "sm" | "md";
}

export function Button({ variant = "default", size = "md", className, type = "button", ...rest }: ButtonProps) {
  const classes = ["btn", `btn-${variant}`, `btn-${size}`, variant === "ghost" ? "" : "tactile", className ?? ""];
  return <button type={type} {...rest} className={classes.filter(Boolean).join(" ")} />;
}
