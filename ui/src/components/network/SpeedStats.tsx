// Download and upload rates side by side, under a globe.
import "./network.css";

export function SpeedStats(props: { downSpeed: string; upSpeed: string; card?: boolean }) {
  return (
    <div class="net-stats" classList={{ "net-card": props.card !== false }} data-testid="speed-stats">
      <svg class="net-stats-globe" width="48" height="48" viewBox="0 0 24 24" fill="none" stroke="#6c3cff"
        stroke-width="1.2" opacity="0.3" aria-hidden="true">
        <circle cx="12" cy="12" r="10" />
        <path d="M2 12h20M12 2a15 15 0 0 1 0 20M12 2a15 15 0 0 0 0 20" />
      </svg>
      <div class="net-stats-readout">
        <div class="net-stats-value" data-testid="down-speed">{props.downSpeed}</div>
        <div class="net-stats-label">↓ DOWN</div>
      </div>
      <div class="net-stats-readout">
        <div class="net-stats-value" data-testid="up-speed">{props.upSpeed}</div>
        <div class="net-stats-label">↑ UP</div>
      </div>
    </div>
  );
}
