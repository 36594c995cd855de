// The dashboard's connect button: its look follows the connection state the
// core reports, a press connects or disconnects, and a failed call shows its
// error text as it arrived until it is closed or the button is pressed again.
import { createSignal, Show } from "solid-js";
import { connect, disconnect } from "../../commands";
import { errorText } from "../../lib/format";
import { connectionState, isConnecting, isTunnelUp } from "../../store";
import type { ConnectionState } from "../../types";
import "./dashboard.css";

export interface ButtonLook {
  key: "disconnected" | "connecting" | "connected" | "disconnecting" | "reconnecting" | "error";
  label: string;
  color: string;
  glow: string;
  border: string;
}

const GREY_GLOW = "rgba(161, 161, 170, 0.08)";
const AMBER_GLOW = "rgba(245, 158, 11, 0.3)";
const GREEN_GLOW = "rgba(16, 185, 129, 0.3)";
const FAINT_BORDER = "rgba(255, 255, 255, 0.08)";

const LOOKS: Record<ButtonLook["key"], ButtonLook> = {
  disconnected: { key: "disconnected", label: "Disconnected", color: "#a1a1aa", glow: GREY_GLOW, border: FAINT_BORDER },
  connecting: { key: "connecting", label: "Connecting...", color: "#f59e0b", glow: AMBER_GLOW, border: AMBER_GLOW },
  connected: { key: "connected", label: "Connected", color: "#10b981", glow: GREEN_GLOW, border: GREEN_GLOW },
  disconnecting: { key: "disconnecting", label: "Disconnecting...", color: "#a1a1aa", glow: GREY_GLOW, border: FAINT_BORDER },
  reconnecting: { key: "reconnecting", label: "Reconnecting...", color: "#f59e0b", glow: AMBER_GLOW, border: AMBER_GLOW },
  error: { key: "error", label: "Error", color: "#ef4444", glow: "rgba(239, 68, 68, 0.3)", border: FAINT_BORDER },
};

export function buttonLook(state: ConnectionState): ButtonLook {
  if (typeof state === "string" && state in LOOKS) return LOOKS[state as ButtonLook["key"]];
  return LOOKS.error;
}

function PowerIcon(props: { color: string; glow: string | null }) {
  return (
    <svg class="connect-icon" width="40" height="40" viewBox="0 0 24 24" fill="none" stroke={props.color}
      stroke-width="2" stroke-linecap="round" aria-hidden="true"
      style={{ filter: props.glow ? `drop-shadow(0 0 8px ${props.glow})` : "none" }}>
      <path d="M18.36 6.64a9 9 0 1 1-12.73 0" />
      <path d="M12 2v10" />
    </svg>
  );
}

export function ConnectButton(props: { selectedServerId: string | null; locationName: string }) {
  const [error, setError] = createSignal("");
  const look = () => buttonLook(connectionState());
  const busy = () => look().key === "connecting" || look().key === "disconnecting";
  const lit = () => ["connected", "connecting", "reconnecting"].includes(look().key);

  const press = async () => {
    setError("");
    try {
      if (isTunnelUp()) await disconnect();
      else if (!isConnecting()) await connect(props.selectedServerId, null);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  return (
    <div class="connect-wrap" data-state={look().key}>
      <div class="connect-stage">
        <Show when={!isConnecting()}>
          <span class="connect-ring connect-ring-inner" />
          <span class="connect-ring connect-ring-outer" />
        </Show>
        <button
          type="button"
          class="connect-btn"
          data-testid="connect-button"
          data-state={look().key}
          aria-label={isTunnelUp() ? "Disconnect from VPN" : "Connect to VPN"}
          aria-pressed={isTunnelUp() ? "true" : "false"}
          aria-busy={busy() ? "true" : "false"}
          disabled={look().key === "disconnecting"}
          style={{
            "border-color": look().border,
            "box-shadow": `0 0 60px ${look().glow}, 0 0 120px ${look().glow}, inset 0 0 60px ${look().glow}`,
          }}
          onClick={() => void press()}
        >
          <Show when={isConnecting()}>
            <span class="connect-ping" style={{ "border-color": look().color }} />
          </Show>
          <PowerIcon color={look().color} glow={lit() ? look().glow : null} />
          <span class="connect-bar-text">
            <span class="connect-label" style={{ color: look().color }}>{look().label}</span>
            <span class="connect-location">{props.locationName}</span>
          </span>
        </button>
      </div>
      <div class="connect-status" aria-live="polite" aria-atomic="true" data-testid="connect-status"
        style={{ color: look().color }}>
        {look().label}
      </div>
      <Show when={error()}>
        <div class="connect-error" role="alert" data-testid="connect-error">
          <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="#ef4444" stroke-width="2" aria-hidden="true">
            <path d="M12 3l10 18H2L12 3z" />
            <path d="M12 10v5M12 18h.01" />
          </svg>
          <div class="connect-error-body">
            <div class="connect-error-title">Connection Error</div>
            <div class="connect-error-text" data-testid="connect-error-text">{error()}</div>
          </div>
          <button
            type="button"
            class="connect-error-close"
            aria-label="Close error"
            onClick={(e) => {
              e.stopPropagation();
              setError("");
            }}
          >
            ×
          </button>
        </div>
      </Show>
    </div>
  );
}
