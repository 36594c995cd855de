// The network's quality as a breathing dot and a line of text.
import type { NetworkQuality } from "../../lib/monitor";
import "./network.css";

export const QUALITY_LOOK: Record<NetworkQuality, { color: string; text: string }> = {
  good: { color: "#10b981", text: "All systems operational" },
  degraded: { color: "#f59e0b", text: "Degraded performance" },
  offline: { color: "#ef4444", text: "Connection offline" },
};

export function NetworkStatusBadge(props: { quality: NetworkQuality; card?: boolean }) {
  const look = () => QUALITY_LOOK[props.quality] ?? QUALITY_LOOK.offline;
  return (
    <div class="nst" classList={{ "net-card": props.card !== false }} data-testid="network-status" data-quality={props.quality}>
      <span class="nst-dot" style={{ background: look().color }} />
      <span class="nst-text" style={{ color: look().color }}>
        {look().text}
      </span>
    </div>
  );
}
