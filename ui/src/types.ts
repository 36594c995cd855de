// The JSON shapes the core's commands and events carry.

export interface AuthUser {
  id: string;
  email: string;
}

export type ConnectionStateName = "disconnected" | "connecting" | "connected" | "disconnecting" | "reconnecting";
export type ConnectionState = ConnectionStateName | { error: { message: string } };

export interface RelayServer {
  id: string;
  name: string;
  country_code?: string;
  city?: string;
  latitude?: number;
  longitude?: number;
  load?: number;
  [key: string]: unknown;
}

export interface ServerSummary {
  id: string;
  name: string;
  [key: string]: unknown;
}

export interface ConnectionInfo {
  session_id?: string;
  [key: string]: unknown;
}

export interface TrafficStats {
  bytes_rx: number;
  bytes_tx: number;
  [key: string]: unknown;
}

export interface ConnectionStatus {
  state: ConnectionState;
  stats?: TrafficStats | null;
  [key: string]: unknown;
}

export interface UserLocation {
  latitude: number;
  longitude: number;
  city: string;
  country_code: string;
}

export interface LatencyResult {
  server_id: string;
  latency_ms: number;
}

export interface RecentConnection {
  [key: string]: unknown;
}

export type BondingMode = "None" | "Speed" | "Redundant" | "Quality";
export type FilterLevel = "Basic" | "Standard" | "Strict";
export type ThemePreference = "system" | "dark" | "light";

export interface Preferences {
  auto_connect_on_launch: boolean;
  launch_on_startup: boolean;
  kill_switch_enabled: boolean;
  notifications_enabled: boolean;
  custom_dns: string | null;
  minimize_to_tray_on_close: boolean;
  bonding_mode: BondingMode;
  adblock_enabled: boolean;
  adblock_filter_level: FilterLevel;
  theme: ThemePreference | string;
}

export interface NetworkInterface {
  name: string;
  interface_type: string;
  ip: string;
}

export interface ChannelStatus {
  id: number;
  name: string;
  interface_type: string;
  state: string;
  rtt_ms: number;
  throughput_kbps: number;
  loss_pct: number;
  enabled: boolean;
}

export interface AdblockStatus {
  [key: string]: unknown;
}

export interface BlockedRequest {
  [key: string]: unknown;
}

export interface AdblockStats {
  requests_total: number;
  requests_blocked: number;
  bytes_saved: number;
  block_rate_percent: number;
  recent_blocked: BlockedRequest[];
  debug_logging_enabled: boolean;
}

export interface UpdateInfo {
  update_available: boolean;
  latest_version: string;
  download_url: string;
  release_notes?: string;
  file_name: string;
  file_size: number;
}

export interface DownloadProgress {
  downloaded_bytes: number;
  total_bytes: number;
  percent: number;
}
