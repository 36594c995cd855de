// Marks the document once a view has been drawn: two animation frames after
// the view is mounted (the first frame lays it out and paints it, the second
// starts once that paint went out), the root element carries
// data-painted="<view>". Whoever photographs the window waits for it instead
// of guessing a delay. Call it in a view component's body.
import { onCleanup, onMount } from "solid-js";

export const PAINT_MARKER = "data-painted";

export function markPainted(view: string): void {
  let first = 0;
  let second = 0;
  onMount(() => {
    first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => document.documentElement.setAttribute(PAINT_MARKER, view));
    });
  });
  onCleanup(() => {
    cancelAnimationFrame(first);
    cancelAnimationFrame(second);
    if (document.documentElement.getAttribute(PAINT_MARKER) === view) {
      document.documentElement.removeAttribute(PAINT_MARKER);
    }
  });
}
