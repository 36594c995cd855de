// The page's palette: the class "dark" or "light" on the document element,
// chosen from the theme preference and the OS colour scheme.
import { createEffect } from "solid-js";

export type Palette = "dark" | "light";

export const DARK_QUERY = "(prefers-color-scheme: dark)";

// "dark" and "light" are fixed; "system" and any unknown value follow the
// OS scheme.
export function resolvePalette(theme: unknown, osPrefersDark: boolean): Palette {
  if (theme === "dark") return "dark";
  if (theme === "light") return "light";
  return osPrefersDark ? "dark" : "light";
}

export function applyPalette(palette: Palette, root: HTMLElement = document.documentElement): void {
  root.classList.add(palette);
  root.classList.remove(palette === "dark" ? "light" : "dark");
}

// Keeps the palette in step with the theme preference (an effect: it runs
// now and on every change of `theme`) and, while the theme is "system", with
// the OS scheme. Call inside a reactive owner; returns the removal of the
// media listener.

export function followTheme(
  theme: () => unknown,
  media: Pick<MediaQueryList, "matches" | "addEventListener" | "removeEventListener">,
  root: HTMLElement = document.documentElement,
): () => void {
  createEffect(() => applyPalette(resolvePalette(theme(), media.matches), root));
  const onChange = (e: MediaQueryListEvent) => {
    if (theme() === "system") applyPalette(e.matches ? "dark" : "light", root);
  };
  media.addEventListener("change", onChange as EventListener);
  return () => media.removeEventListener("change", onChange as EventListener);
}
