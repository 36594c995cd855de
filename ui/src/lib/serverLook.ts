// The colour rules a relay is drawn with, shared by the world map and the
// server browser: its load, its measured latency and its status.
import type { LatencyResult, RelayServer } from "../types";

export const GREEN = "#10b981";
export const AMBER = "#f59e0b";
export const RED = "#ef4444";
export const BLUE = "#3b82f6";
export const GREY = "#71717a";
// The text colour of a figure that is not known ("--").
export const UNKNOWN_COLOR = "#52525b";

type Load = Pick<RelayServer, "current_clients" | "max_clients">;

// Whole percent of the server's capacity in use; 0 when it has none.
export function loadPercent(server: Load): number {
  if (!(server.max_clients > 0)) return 0;
  return Math.round((server.current_clients / server.max_clients) * 100);
}

export function loadColor(percent: number): string {
  if (percent < 50) return GREEN;
  if (percent < 80) return AMBER;
  return RED;
}

export function latencyColor(ms: number): string {
  if (ms < 50) return GREEN;
  if (ms < 150) return AMBER;
  return RED;
}

export function statusColor(status: string): string {
  if (status === "online") return BLUE;
  if (status === "degraded") return RED;
  return GREY;
}

// The latency measured for `serverId`, or undefined when it did not answer.
export function latencyOf(latencies: LatencyResult[], serverId: string): number | undefined {
  return latencies.find((entry) => entry.server_id === serverId)?.latency_ms;
}
