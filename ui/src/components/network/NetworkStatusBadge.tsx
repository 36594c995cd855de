// The network's quality as a breathing dot and a line of text; before the
// first measure, an empty badge (its place kept, nothing claimed).
import { Show } from "solid-js";
import type { NetworkQuality } from "../../lib/monitor";
import "./network.css";

export const QUALITY_LOOK: Record<Exclude<NetworkQuality, "unknown">, { color: string; text: string }> = {
  good: { color: "#10b981", text: "All systems operational" },
  degraded: { color: "#f59e0b", text: "Degraded performance" },
  offline: { color: "#ef4444", text: "Connection offline" },
};

export function NetworkStatusBadge(props: { quality: NetworkQuality; card?: boolean }) {
  const look = () => (props.quality === "unknown" ? null : (QUALITY_LOOK[props.quality] ?? QUALITY_LOOK.offline));
  return (
    <div class="nst" classList={{ "net-card": props.card !== false }} data-testid="network-status" data-quality={props.quality}>
      <Show when={look()}>
        {(shown) => (
          <>
            <span class="nst-dot" style={{ background: shown().color }} />
            <span class="nst-text" style={{ color: shown().color }}>
              {shown().text}
            </span>
          </>
        )}
      </Show>
    </div>
  );
}
