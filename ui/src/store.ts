// UiStore: the front end's shared state, one signal and its writer per
// value. Views read and write shared state only here; nothing is kept in
// the web view's storage, so every page load starts from these values.
import { createSignal } from "solid-js";
import type {
  AdblockStats,
  AdblockStatus,
  AuthUser,
  ConnectionInfo,
  ConnectionState,
  DownloadProgress,
  LatencyResult,
  Preferences,
  RecentConnection,
  RelayServer,
  TrafficStats,
  UpdateInfo,
  UserLocation,
} from "./types";

export { formatBytes, formatDuration } from "./lib/format";

// The front end's preferences before the first load replaces them. The
// bonding mode is "Speed" here, though the stored record defaults to "None".
export const initialPreferences = (): Preferences => ({
  auto_connect_on_launch: false,
  launch_on_startup: false,
  kill_switch_enabled: false,
  notifications_enabled: true,
  custom_dns: null,
  minimize_to_tray_on_close: true,
  bonding_mode: "Speed",
  adblock_enabled: false,
  adblock_filter_level: "Standard",
  theme: "system",
});

export const [user, setUser] = createSignal<AuthUser | null>(null);
export const [authLoading, setAuthLoading] = createSignal(true);
// Why the sign-in kept from the last run could not be restored at start-up
// (a locked keyring, an unreachable backend); the sign-in screen says it.
export const [restoreFailure, setRestoreFailure] = createSignal<string | null>(null);
export const [servers, setServers] = createSignal<RelayServer[]>([]);
export const [selectedServerId, setSelectedServerId] = createSignal<string | null>(null);
export const [connectionState, setConnectionState] = createSignal<ConnectionState>("disconnected");
export const [connectionInfo, setConnectionInfo] = createSignal<ConnectionInfo | null>(null);
export const [connectionStats, setConnectionStats] = createSignal<TrafficStats | null>(null);
export const [userLocation, setUserLocation] = createSignal<UserLocation | null>(null);
export const [serverLatencies, setServerLatencies] = createSignal<LatencyResult[]>([]);
export const [favorites, setFavorites] = createSignal<string[]>([]);
export const [recentConnections, setRecentConnections] = createSignal<RecentConnection[]>([]);
export const [preferences, setPreferences] = createSignal<Preferences>(initialPreferences());
export const [adblockStatus, setAdblockStatus] = createSignal<AdblockStatus | null>(null);
export const [adblockStats, setAdblockStats] = createSignal<AdblockStats | null>(null);
export const [adblockWhitelist, setAdblockWhitelist] = createSignal<string[]>([]);
export const [updateInfo, setUpdateInfo] = createSignal<UpdateInfo | null>(null);
export const [updateDownloading, setUpdateDownloading] = createSignal(false);
export const [updateProgress, setUpdateProgress] = createSignal<DownloadProgress | null>(null);
export const [updateDownloadedPath, setUpdateDownloadedPath] = createSignal<string | null>(null);
export const [updateDismissed, setUpdateDismissed] = createSignal(false);

export function isConnected(): boolean {
  return connectionState() === "connected";
}

// A tunnel is up, whether or not its server answers right now
// ("reconnecting": the server has not answered the handshake); Disconnect
// takes it down.
export function isTunnelUp(): boolean {
  const state = connectionState();
  return state === "connected" || state === "reconnecting";
}

export function isConnecting(): boolean {
  const state = connectionState();
  return state === "connecting" || state === "reconnecting";
}

export function getErrorMessage(): string | null {
  const state = connectionState();
  if (state !== null && typeof state === "object" && "error" in state) return state.error.message;
  return null;
}
