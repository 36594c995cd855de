// The channels of a bonded connection as the core reports them, each with a
// switch that asks the core to take the interface in or out. The switch
// changes nothing here: the row follows when the next poll brings it.
import { For, Show } from "solid-js";
import { toggleChannelEnabled } from "../../commands";
import type { ChannelStatus } from "../../types";
import "./dashboard.css";

const TYPE_ICONS: Record<string, string> = {
  WiFi: "\u{1F4F6}",
  Ethernet: "\u{1F50C}",
  Cellular: "\u{1F4F1}",
};
const OTHER_ICON = "\u{1F310}";

const STATE_COLORS: Record<string, string> = {
  active: "#3b82f6",
  degraded: "#f59e0b",
  failed: "#ef4444",
  initializing: "#8b5cf6",
  disabled: "rgba(255,255,255,0.3)",
};

export const channelIcon = (type: string) => TYPE_ICONS[type] ?? OTHER_ICON;
export const channelStateColor = (state: string) => STATE_COLORS[state.toLowerCase()] ?? "rgba(255,255,255,0.5)";
export const channelMetrics = (c: ChannelStatus) =>
  `${c.rtt_ms}ms · ${c.throughput_kbps} kbps · ${Number(c.loss_pct).toFixed(1)}% loss`;

export function BondingChannelList(props: { channels: ChannelStatus[] }) {
  const toggle = (channel: ChannelStatus) => {
    toggleChannelEnabled(channel.id, !channel.enabled).catch(() => {
      // A refused switch shows nothing; the next poll shows the real state.
    });
  };
  return (
    <div class="bonding-stats" data-testid="bonding-stats">
      <Show when={props.channels.length > 0} fallback={<div class="bonding-empty">Bonding Disabled</div>}>
        <div class="bonding-header">Network Interfaces</div>
        <For each={props.channels}>
          {(channel) => (
            <div class="bonding-channel" classList={{ "channel-disabled": !channel.enabled }}>
              <span class="bonding-icon" aria-hidden="true">{channelIcon(channel.interface_type)}</span>
              <div class="bonding-main">
                <div class="bonding-title">
                  <span class="bonding-name">{channel.name}</span>
                  <span class="bonding-state" style={{ color: channelStateColor(channel.state) }}>
                    {channel.state.toUpperCase()}
                  </span>
                </div>
                <div class="bonding-metrics">{channelMetrics(channel)}</div>
              </div>
              <button
                type="button"
                role="switch"
                class={channel.enabled ? "bonding-toggle toggle-on" : "bonding-toggle toggle-off"}
                aria-checked={channel.enabled ? "true" : "false"}
                aria-label={`${channel.enabled ? "Disable" : "Enable"} ${channel.name} interface`}
                title={channel.enabled ? "Disable interface" : "Enable interface"}
                onClick={() => toggle(channel)}
              >
                <span class="bonding-knob" />
              </button>
            </div>
          )}
        </For>
      </Show>
    </div>
  );
}
