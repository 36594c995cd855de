import { describe, expect, it } from "vitest";
import {
  getErrorMessage,
  initialPreferences,
  isConnected,
  isConnecting,
  isTunnelUp,
  preferences,
  setConnectionState,
} from "../../src/store";
import type { ConnectionState } from "../../src/types";

describe("connection state helpers", () => {
  const cases: Array<[ConnectionState, boolean, boolean, boolean, string | null]> = [
    ["disconnected", false, false, false, null],
    ["connecting", false, true, false, null],
    ["connected", true, false, true, null],
    ["disconnecting", false, false, false, null],
    // The server does not answer: the tunnel is up and can be taken down.
    ["reconnecting", false, true, true, null],
    [{ error: { message: "Handshake timed out" } }, false, false, false, "Handshake timed out"],
  ];
  it.each(cases)("%o: connected %s, connecting %s, tunnel up %s, error %s", (state, connected, connecting, up, message) => {
    setConnectionState(state);
    expect(isConnected()).toBe(connected);
    expect(isConnecting()).toBe(connecting);
    expect(isTunnelUp()).toBe(up);
    expect(getErrorMessage()).toBe(message);
  });
});

describe("preferences", () => {
  it("start with the front end's own values, keys in order", () => {
    expect(Object.entries(preferences())).toEqual([
      ["auto_connect_on_launch", false],
      ["launch_on_startup", false],
      ["kill_switch_enabled", false],
      ["notifications_enabled", true],
      ["custom_dns", null],
      ["minimize_to_tray_on_close", true],
      ["bonding_mode", "Speed"],
      ["adblock_enabled", false],
      ["adblock_filter_level", "Standard"],
      ["theme", "system"],
    ]);
    // Each call gives a fresh object, so no writer can change the initial one.
    expect(initialPreferences()).not.toBe(initialPreferences());
  });
});
