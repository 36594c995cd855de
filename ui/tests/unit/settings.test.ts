import { describe, expect, it } from "vitest";
import {
  clockTime,
  controlId,
  interfaceRows,
  metricsText,
  statTiles,
  trafficLines,
} from "../../src/views/settings/model";
import type { AdblockStats, ChannelStatus, NetworkInterface } from "../../src/types";

const interfaces: NetworkInterface[] = [
  { name: "eth0", interface_type: "Ethernet", ip: "10.0.0.2" },
  { name: "wlan0", interface_type: "WiFi", ip: "192.168.1.5" },
];
const channels: ChannelStatus[] = [
  { id: 40, name: "wlan0", interface_type: "WiFi", state: "Degraded", rtt_ms: 80, throughput_kbps: 900, loss_pct: 4, enabled: false },
];

describe("interface rows", () => {
  it("are the local interfaces, Available and numbered, unless connected with channels", () => {
    for (const [connected, live] of [
      [false, channels],
      [true, []],
    ] as const) {
      expect(interfaceRows(connected, [...live], interfaces)).toEqual([
        { id: 0, name: "eth0", interface_type: "Ethernet", ip: "10.0.0.2", state: "Available", rtt_ms: 0, throughput_kbps: 0, loss_pct: 0, enabled: true, live: false },
        { id: 1, name: "wlan0", interface_type: "WiFi", ip: "192.168.1.5", state: "Available", rtt_ms: 0, throughput_kbps: 0, loss_pct: 0, enabled: true, live: false },
      ]);
    }
  });

  it("while connected are the channels with their ids, metrics and switch state, without an address", () => {
    expect(interfaceRows(true, channels, interfaces)).toEqual([
      { id: 40, name: "wlan0", interface_type: "WiFi", ip: "", state: "Degraded", rtt_ms: 80, throughput_kbps: 900, loss_pct: 4, enabled: false, live: true },
    ]);
  });

  it.each([
    [2.345, "12ms · 5400 kbps · 2.3% loss"],
    [0, "12ms · 5400 kbps · 0.0% loss"],
    [100, "12ms · 5400 kbps · 100.0% loss"],
  ])("a loss of %s reads %s", (loss, text) => {
    expect(metricsText({ rtt_ms: 12, throughput_kbps: 5400, loss_pct: loss })).toBe(text);
  });
});

describe("statistics tiles", () => {
  const stats = (over: Partial<AdblockStats>): AdblockStats => ({
    requests_total: 0,
    requests_blocked: 0,
    bytes_saved: 0,
    block_rate_percent: 0,
    recent_blocked: [],
    debug_logging_enabled: false,
    ...over,
  });
  it.each([
    [null, { blocked: "0", rate: "0%", saved: "0 B" }],
    [stats({}), { blocked: "0", rate: "0%", saved: "0 B" }],
    [stats({ requests_blocked: 42, block_rate_percent: 12.34, bytes_saved: 20_000 }), { blocked: "42", rate: "12.34%", saved: "19.5 KB" }],
    [stats({ bytes_saved: 1 }), { blocked: "0", rate: "0%", saved: "0.0 KB" }],
  ])("%o reads %o", (input, tiles) => expect(statTiles(input)).toEqual(tiles));
});

describe("control ids", () => {
  it.each([
    ["select", "Bonding Mode", "select-Bonding-Mode"],
    ["input", "Custom DNS Servers", "input-Custom-DNS-Servers"],
    ["select", "Color \t  Scheme", "select-Color-Scheme"],
  ] as const)("%s %j is %s", (prefix, label, id) => expect(controlId(prefix, label)).toBe(id));
});

describe("live traffic", () => {
  it("lists the newest first, BLOCK with its rule, ALLOW without", () => {
    const lines = trafficLines([
      { url: "https://ads.example/a.js", filter_rule: "||ads.example^", timestamp: "2026-12-15T08:05:09" },
      { url: "https://cdn.example/b.css", filter_rule: null, timestamp: "2026-12-15T18:00:00" },
    ]);
    expect(lines).toEqual([
      { time: "18:00:00", blocked: false, url: "https://cdn.example/b.css", rule: null },
      { time: "08:05:09", blocked: true, url: "https://ads.example/a.js", rule: "||ads.example^" },
    ]);
  });

  it("shows a time it cannot read as it came", () => {
    expect(clockTime("yesterday")).toBe("yesterday");
    expect(trafficLines(undefined)).toEqual([]);
  });
});
