// UiCommands: one wrapper per named command of the core. Each passes its
// arguments under the command's keys and returns the bridge's promise as it
// is: no catch, retry or time-out here; every caller handles the failure.
import { invoke } from "./bridge";
import type {
  AdblockStats,
  AdblockStatus,
  AuthUser,
  BondingMode,
  ChannelStatus,
  ConnectionInfo,
  ConnectionStatus,
  FilterLevel,
  FilterUpdate,
  LatencyResult,
  NetworkInterface,
  Preferences,
  RecentConnection,
  RelayServer,
  UpdateInfo,
  UserLocation,
} from "./types";

export const login = (email: string, password: string) => invoke<AuthUser>("login", { email, password });
export const signup = (email: string, password: string) => invoke<AuthUser>("signup", { email, password });
export const logout = () => invoke<void>("logout", {});
export const getAuthState = () => invoke<AuthUser | null>("get_auth_state", {});
export const refreshAuthToken = () => invoke<void>("refresh_auth_token", {});
export const startOAuthFlow = (provider: string) => invoke<void>("start_oauth_flow", { provider });
export const finishOAuthFlow = (authCode: string) => invoke<AuthUser>("finish_oauth_flow", { authCode });
export const fetchServers = () => invoke<RelayServer[]>("fetch_servers", {});
export const getRecommendedServer = () => invoke<RelayServer | null>("get_recommended_server", {});
export const connect = (entryServerId?: string | null, exitServerId?: string | null) =>
  invoke<ConnectionInfo>("connect", { entryServerId: entryServerId ?? null, exitServerId: exitServerId ?? null });
export const disconnect = () => invoke<void>("disconnect", {});
export const getConnectionStatus = () => invoke<ConnectionStatus>("get_connection_status", {});
export const getUserLocation = () => invoke<UserLocation>("get_user_location", {});
export const pingServers = () => invoke<LatencyResult[]>("ping_servers", {});
export const loadFavorites = () => invoke<string[]>("load_favorites", {});
export const saveFavorites = (serverIds: string[]) => invoke<void>("save_favorites", { serverIds });
export const loadRecents = () => invoke<RecentConnection[]>("load_recents", {});
export const saveRecents = (recents: RecentConnection[]) => invoke<void>("save_recents", { recents });
export const loadPreferences = () => invoke<Preferences>("load_preferences", {});
export const savePreferences = (prefs: Preferences) => invoke<void>("save_preferences", { prefs });
export const getLocalInterfaces = () => invoke<NetworkInterface[]>("get_local_interfaces", {});
export const getBondingStatus = () => invoke<ChannelStatus[]>("get_bonding_status", {});
export const setBondingMode = (mode: BondingMode) => invoke<void>("set_bonding_mode", { mode });
export const toggleChannelEnabled = (channelId: number, enabled: boolean) =>
  invoke<void>("toggle_channel_enabled", { channelId, enabled });
export const enableAdblock = () => invoke<void>("enable_adblock", {});
export const disableAdblock = () => invoke<void>("disable_adblock", {});
export const getAdblockStatus = () => invoke<AdblockStatus>("get_adblock_status", {});
export const getAdblockStats = () => invoke<AdblockStats>("get_adblock_stats", {});
export const installAdblockCa = () => invoke<void>("install_adblock_ca", {});
export const getAdblockCaPath = () => invoke<string>("get_adblock_ca_path", {});
export const updateAdblockFilters = () => invoke<number | FilterUpdate>("update_adblock_filters", {});
export const getAdblockWhitelist = () => invoke<string[]>("get_adblock_whitelist", {});
export const addAdblockWhitelist = (domain: string) => invoke<void>("add_adblock_whitelist", { domain });
export const removeAdblockWhitelist = (domain: string) => invoke<void>("remove_adblock_whitelist", { domain });
export const getAdblockFilterLevel = () => invoke<FilterLevel>("get_adblock_filter_level", {});
export const setAdblockFilterLevel = (level: FilterLevel) => invoke<void>("set_adblock_filter_level", { level });
export const setAdblockDebugLogging = (enabled: boolean) => invoke<void>("set_adblock_debug_logging", { enabled });
export const getAdblockDebugLogging = () => invoke<boolean>("get_adblock_debug_logging", {});
export const resetAdblockStats = () => invoke<void>("reset_adblock_stats", {});
export const checkForUpdates = () => invoke<UpdateInfo>("check_for_updates", {});
export const downloadUpdate = (downloadUrl: string, fileName: string) =>
  invoke<string>("download_update", { downloadUrl, fileName });
export const installUpdate = (filePath: string) => invoke<void>("install_update", { filePath });
