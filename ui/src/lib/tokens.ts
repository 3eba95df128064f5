// The few tokens that scripts need as numbers; the stylesheet holds the same values.
export const DURATION = { instant: 100, fast: 160, normal: 220, slow: 320 } as const;
export const ICON_SIZE = { inline: 12, dense: 14, default: 16, toolbar: 24, display: 32 } as const;
