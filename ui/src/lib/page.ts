// Page-wide facts other views gate their work on: whether the page is shown,
// and whether it runs on a phone or tablet.
import { createSignal } from "solid-js";

const hasDocument = typeof document !== "undefined";
const [visible, setVisible] = createSignal(hasDocument ? document.visibilityState === "visible" : true);
if (hasDocument) {
  document.addEventListener("visibilitychange", () => setVisible(document.visibilityState === "visible"));
}

// True while the document is visible (always true without a document).
export const pageVisible = visible;

export function detectMobile(userAgent: string | undefined): boolean {
  return userAgent !== undefined && /Android|iPhone|iPad|iPod/i.test(userAgent);
}

// The page runs on a phone or tablet.
export const isMobile: boolean = detectMobile(typeof navigator !== "undefined" ? navigator.userAgent : undefined);
