import { afterEach, beforeEach, describe, expect, it } from "vitest";
import * as commands from "../../src/commands";

type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[];
let answer: (call: Call) => Promise<unknown>;

beforeEach(() => {
  calls = [];
  answer = () => Promise.resolve(null);
  window.webkit = {
    messageHandlers: {
      quorvel: {
        postMessage: (message: unknown) => {
          const call = message as Call;
          calls.push(call);
          return answer(call);
        },
      },
    },
  };
});
afterEach(() => {
  delete window.webkit;
});

// Every wrapper: its command name and its exact argument object.
const table: Array<[keyof typeof commands, unknown[], string, Record<string, unknown>]> = [
  ["login", ["a@b.c", "pw"], "login", { email: "a@b.c", password: "pw" }],
  ["signup", ["a@b.c", "pw"], "signup", { email: "a@b.c", password: "pw" }],
  ["logout", [], "logout", {}],
  ["getAuthState", [], "get_auth_state", {}],
  ["refreshAuthToken", [], "refresh_auth_token", {}],
  ["startOAuthFlow", ["google"], "start_oauth_flow", { provider: "google" }],
  ["finishOAuthFlow", ["code-1"], "finish_oauth_flow", { authCode: "code-1" }],
  ["fetchServers", [], "fetch_servers", {}],
  ["getRecommendedServer", [], "get_recommended_server", {}],
  ["connect", [], "connect", { entryServerId: null, exitServerId: null }],
  ["connect", ["s1"], "connect", { entryServerId: "s1", exitServerId: null }],
  ["connect", ["s1", "s2"], "connect", { entryServerId: "s1", exitServerId: "s2" }],
  ["connect", [null, "s2"], "connect", { entryServerId: null, exitServerId: "s2" }],
  ["disconnect", [], "disconnect", {}],
  ["getConnectionStatus", [], "get_connection_status", {}],
  ["getUserLocation", [], "get_user_location", {}],
  ["pingServers", [], "ping_servers", {}],
  ["loadFavorites", [], "load_favorites", {}],
  ["saveFavorites", [["s1", "s2"]], "save_favorites", { serverIds: ["s1", "s2"] }],
  ["loadRecents", [], "load_recents", {}],
  ["saveRecents", [[{ server_id: "s1" }]], "save_recents", { recents: [{ server_id: "s1" }] }],
  ["loadPreferences", [], "load_preferences", {}],
  ["savePreferences", [{ theme: "dark" }], "save_preferences", { prefs: { theme: "dark" } }],
  ["getLocalInterfaces", [], "get_local_interfaces", {}],
  ["getBondingStatus", [], "get_bonding_status", {}],
  ["setBondingMode", ["Redundant"], "set_bonding_mode", { mode: "Redundant" }],
  ["toggleChannelEnabled", [3, false], "toggle_channel_enabled", { channelId: 3, enabled: false }],
  ["enableAdblock", [], "enable_adblock", {}],
  ["disableAdblock", [], "disable_adblock", {}],
  ["getAdblockStatus", [], "get_adblock_status", {}],
  ["getAdblockStats", [], "get_adblock_stats", {}],
  ["installAdblockCa", [], "install_adblock_ca", {}],
  ["getAdblockCaPath", [], "get_adblock_ca_path", {}],
  ["updateAdblockFilters", [], "update_adblock_filters", {}],
  ["getAdblockWhitelist", [], "get_adblock_whitelist", {}],
  ["addAdblockWhitelist", ["example.com"], "add_adblock_whitelist", { domain: "example.com" }],
  ["removeAdblockWhitelist", ["example.com"], "remove_adblock_whitelist", { domain: "example.com" }],
  ["getAdblockFilterLevel", [], "get_adblock_filter_level", {}],
  ["setAdblockFilterLevel", ["Strict"], "set_adblock_filter_level", { level: "Strict" }],
  ["setAdblockDebugLogging", [true], "set_adblock_debug_logging", { enabled: true }],
  ["getAdblockDebugLogging", [], "get_adblock_debug_logging", {}],
  ["resetAdblockStats", [], "reset_adblock_stats", {}],
  ["checkForUpdates", [], "check_for_updates", {}],
  ["downloadUpdate", ["https://u/x.msi", "x.msi"], "download_update", { downloadUrl: "https://u/x.msi", fileName: "x.msi" }],
  ["installUpdate", ["/tmp/x.msi"], "install_update", { filePath: "/tmp/x.msi" }],
];

describe("UiCommands", () => {
  it("has one wrapper per command of the core", () => {
    expect(Object.keys(commands)).toHaveLength(42);
    expect(new Set(table.map(([name]) => name)).size).toBe(42);
  });

  it.each(table)("%s(%j) invokes %s with %j", async (name, params, cmd, args) => {
    await (commands[name] as (...p: unknown[]) => Promise<unknown>)(...params);
    expect(calls).toHaveLength(1);
    expect(calls[0].cmd).toBe(cmd);
    // Exact keys and order, nothing added.
    expect(JSON.stringify(calls[0].args)).toBe(JSON.stringify(args));
  });

  it("passes the result through unchanged", async () => {
    const user = { id: "2c1f0d4e-8a51-4d6e-9f2a-0b8a4e1c7d3f", email: "a@b.c" };
    answer = () => Promise.resolve(user);
    await expect(commands.login("a@b.c", "pw")).resolves.toBe(user);
  });

  it("rejects with the core's error text, once, without retry", async () => {
    // WebKit rejects with an Error whose message is the core's text.
    answer = () => Promise.reject(new Error("Login failed (400 Bad Request): nope"));
    await expect(commands.login("a@b.c", "pw")).rejects.toBe("Login failed (400 Bad Request): nope");
    answer = () => Promise.reject("Unknown command: frobnicate");
    await expect(commands.logout()).rejects.toBe("Unknown command: frobnicate");
    expect(calls).toHaveLength(2);
  });

  it("rejects when the page runs without the native bridge", async () => {
    delete window.webkit;
    await expect(commands.getAuthState()).rejects.toBe("The native bridge is not available");
  });
});
