import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  // The shell serves the page from the root of its own origin; the test host does the same.
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Fonts stay files: inlined as data they would bloat the stylesheet for every subset.
    assetsInlineLimit: 0,
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // Dates in the tests are read on one clock, whatever the machine's zone.
    env: { TZ: "UTC" },
    // The screen tests mount whole screens in jsdom; on a small or busy machine one can take well
    // over the default five seconds without anything being wrong.
    testTimeout: 20000,
  },
});
