import { createRoot, createSignal } from "solid-js";
import { describe, expect, it } from "vitest";
import { followTheme, resolvePalette } from "../../src/lib/theme";

describe("resolvePalette", () => {
  it.each([
    ["dark", false, "dark"],
    ["dark", true, "dark"],
    ["light", true, "light"],
    ["light", false, "light"],
    ["system", true, "dark"],
    ["system", false, "light"],
    // Unknown or missing values follow the OS scheme.
    ["sepia", true, "dark"],
    ["sepia", false, "light"],
    [undefined, false, "light"],
  ])("theme %s with OS dark %s is %s", (theme, osDark, palette) =>
    expect(resolvePalette(theme, osDark)).toBe(palette));
});

class FakeMedia {
  matches: boolean;
  private listeners: Array<(e: { matches: boolean }) => void> = [];
  constructor(matches: boolean) {
    this.matches = matches;
  }
  addEventListener(_: string, fn: EventListener) {
    this.listeners.push(fn as unknown as (e: { matches: boolean }) => void);
  }
  removeEventListener(_: string, fn: EventListener) {
    this.listeners = this.listeners.filter((l) => l !== (fn as unknown));
  }
  change(matches: boolean) {
    this.matches = matches;
    this.listeners.forEach((l) => l({ matches }));
  }
}

function classes(root: HTMLElement) {
  return [...root.classList].sort().join(" ");
}

describe("followTheme", () => {
  it("applies the preference now and on every change, the OS scheme only for system", () => {
    const root = document.createElement("html");
    const media = new FakeMedia(true);
    const [theme, setTheme] = createSignal<string>("system");
    let stop = () => {};
    const dispose = createRoot((dispose) => {
      stop = followTheme(theme, media as unknown as MediaQueryList, root);
      return dispose;
    });
    expect(classes(root)).toBe("dark");
    media.change(false);
    expect(classes(root)).toBe("light");

    setTheme("dark");
    expect(classes(root)).toBe("dark");
    media.change(true);
    media.change(false);
    expect(classes(root)).toBe("dark");

    setTheme("light");
    expect(classes(root)).toBe("light");

    // An unknown theme follows the OS scheme when the preference changes,
    // but not when only the scheme changes.
    media.change(true);
    setTheme("sepia");
    expect(classes(root)).toBe("dark");
    media.change(false);
    expect(classes(root)).toBe("dark");

    stop();
    dispose();
  });
});
