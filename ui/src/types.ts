// The JSON shapes the core's commands and events carry.

export interface AuthUser {
  id: string;
  email: string;
}

export type ConnectionStateName = "disconnected" | "connecting" | "connected" | "disconnecting" | "reconnecting";
export type ConnectionState = ConnectionStateName | { error: { message: string } };

export interface RelayServer {
  id: string;
  hostname: string;
  region: string;
  city: string;
  country_code: string;
  public_ip: string;
  wireguard_port: number;
  quic_port: number;
  current_clients: number;
  max_clients: number;
  status: string;
  latitude: number;
  longitude: number;
}

export interface ServerSummary {
  id: string;
  hostname: string;
  city: string;
  region: string;
  country_code: string;
}

export interface ConnectionInfo {
  session_id: string;
  assigned_ip?: string;
  server_public_key?: string;
  endpoint?: string;
  entry_server: ServerSummary;
  exit_server: ServerSummary;
  relay_path: string[];
  dns?: string[];
  bonding_enabled?: boolean;
  bonding_session_token?: string | null;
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
  server_id: string;
  city: string;
  country_code: string;
  connected_at: string;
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
  enabled: boolean;
  ca_installed?: boolean;
  ca_cert_path?: string;
  [key: string]: unknown;
}

export interface BlockedRequest {
  url: string;
  source_url?: string;
  request_type?: string;
  filter_rule: string | null;
  timestamp: string;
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

// The answer of "Update Now" when some lists were not refreshed (their
// stored copies stay in use); when all were, the answer is the rule count.
export interface FilterUpdate {
  rules: number;
  failed: { name: string; reason: string }[];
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
