// The network badge says nothing about a network not measured yet, and
// names each measured quality.
import { afterEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { NetworkStatusBadge } from "../../src/components/network/NetworkStatusBadge";
import type { NetworkQuality } from "../../src/lib/monitor";

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
});

describe("network status badge", () => {
  it.each([
    ["unknown", ""],
    ["good", "All systems operational"],
    ["degraded", "Degraded performance"],
    ["offline", "Connection offline"],
  ] as Array<[NetworkQuality, string]>)("%s shows %j", (quality, text) => {
    const root = document.createElement("div");
    document.body.append(root);
    dispose = render(() => <NetworkStatusBadge quality={quality} />, root);
    const badge = root.querySelector('[data-testid="network-status"]');
    expect(badge?.getAttribute("data-quality")).toBe(quality);
    expect(badge?.textContent).toBe(text);
    expect(badge?.querySelector(".nst-dot") !== null).toBe(text !== "");
  });
});
