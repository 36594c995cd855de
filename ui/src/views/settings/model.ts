// What the settings view derives from the core's answers: the interface rows,
// the ad-block statistics tiles, the live traffic lines and control ids.
import type { AdblockStats, BlockedRequest, ChannelStatus, NetworkInterface } from "../../types";

// A control's id from its label: every run of white space becomes "-".
export function controlId(prefix: "select" | "input", label: string): string {
  return `${prefix}-${label.replace(/\s+/g, "-")}`;
}

export interface InterfaceRowData {
  id: number;
  name: string;
  interface_type: string;
  ip: string;
  state: string;
  rtt_ms: number;
  throughput_kbps: number;
  loss_pct: number;
  enabled: boolean;
  // A bonding channel of the running tunnel, with metrics and a switch.
  live: boolean;
}

// While connected with channels, one live row per channel; otherwise one
// plain row per local interface, "Available", numbered by its position.
export function interfaceRows(
  connected: boolean,
  channels: ChannelStatus[],
  interfaces: NetworkInterface[],
): InterfaceRowData[] {
  if (connected && channels.length > 0) {
    return channels.map((c) => ({
      id: c.id,
      name: c.name,
      interface_type: c.interface_type,
      ip: "",
      state: c.state,
      rtt_ms: c.rtt_ms,
      throughput_kbps: c.throughput_kbps,
      loss_pct: c.loss_pct,
      enabled: c.enabled,
      live: true,
    }));
  }
  return interfaces.map((i, index) => ({
    id: index,
    name: i.name,
    interface_type: i.interface_type,
    ip: i.ip,
    state: "Available",
    rtt_ms: 0,
    throughput_kbps: 0,
    loss_pct: 0,
    enabled: true,
    live: false,
  }));
}

export function metricsText(row: Pick<InterfaceRowData, "rtt_ms" | "throughput_kbps" | "loss_pct">): string {
  return `${row.rtt_ms}ms · ${row.throughput_kbps} kbps · ${Number(row.loss_pct).toFixed(1)}% loss`;
}

export function interfaceSymbol(type: string): string {
  switch (type) {
    case "WiFi":
      return "📶";
    case "Ethernet":
      return "🔌";
    case "Cellular":
      return "📱";
    default:
      return "🌐";
  }
}

export function stateColour(state: string): string {
  switch (state) {
    case "Active":
      return "var(--color-accent)";
    case "Available":
      return "var(--color-success)";
    case "Degraded":
      return "var(--color-warning)";
    case "Failed":
      return "var(--color-danger)";
    case "Initializing":
      return "#8b5cf6";
    default:
      return "var(--color-text-dim)";
  }
}

export function statTiles(stats: AdblockStats | null): { blocked: string; rate: string; saved: string } {
  const saved = stats?.bytes_saved;
  return {
    blocked: String(stats?.requests_blocked ?? 0),
    rate: `${stats?.block_rate_percent ?? 0}%`,
    saved: saved ? `${(saved / 1024).toFixed(1)} KB` : "0 B",
  };
}

export interface TrafficLine {
  time: string;
  blocked: boolean;
  url: string;
  rule: string | null;
}

// Local time as HH:MM:SS on a 24-hour clock; a text that is no time is shown as it is.
export function clockTime(timestamp: string): string {
  const at = new Date(timestamp);
  if (Number.isNaN(at.getTime())) return timestamp;
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

// The recent requests, newest first.
export function trafficLines(recent: BlockedRequest[] | undefined): TrafficLine[] {
  return [...(recent ?? [])].reverse().map((entry) => {
    const rule = typeof entry.filter_rule === "string" ? entry.filter_rule : null;
    return {
      time: clockTime(String(entry.timestamp ?? "")),
      blocked: rule !== null,
      url: String(entry.url ?? ""),
      rule,
    };
  });
}
