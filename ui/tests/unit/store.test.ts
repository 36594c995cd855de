import { describe, expect, it } from "vitest";
import {
  getErrorMessage,
  initialPreferences,
  isConnected,
  isConnecting,
  preferences,
  setConnectionState,
} from "../../src/store";
import type { ConnectionState } from "../../src/types";

describe("connection state helpers", () => {
  const cases: Array<[ConnectionState, boolean, boolean, string | null]> = [
    ["disconnected", false, false, null],
    ["connecting", false, true, null],
    ["connected", true, false, null],
    ["disconnecting", false, false, null],
    ["reconnecting", false, true, null],
    [{ error: { message: "Handshake timed out" } }, false, false, "Handshake timed out"],
  ];
  it.each(cases)("%o: connected %s, connecting %s, error %s", (state, connected, connecting, message) => {
    setConnectionState(state);
    expect(isConnected()).toBe(connected);
    expect(isConnecting()).toBe(connecting);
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
