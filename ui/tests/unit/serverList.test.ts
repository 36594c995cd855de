import { describe, expect, it } from "vitest";
import {
  detailServer,
  favoriteRows,
  filterServers,
  recentRows,
  regionGroups,
  serverTotals,
  toggledFavorites,
} from "../../src/lib/serverList";
import { latencyColor, loadColor, loadPercent, statusColor } from "../../src/lib/serverLook";
import { relay } from "./servers";

const list = [
  relay("fra", { city: "Frankfurt", country_code: "DE", hostname: "fra1.relay.example", region: "Europe" }),
  relay("nyc", { city: "New York", country_code: "US", hostname: "nyc1.relay.example", region: "North America" }),
  relay("ams", { city: "Amsterdam", country_code: "NL", hostname: "ams-de-peer.relay.example", region: "Europe" }),
  relay("sgp", { city: "Singapore", country_code: "SG", hostname: "sgp1.relay.example", region: "" }),
];
const ids = (servers: { id: string }[]) => servers.map((s) => s.id);

describe("search", () => {
  it.each([
    ["", ["fra", "nyc", "ams", "sgp"]],
    ["   ", ["fra", "nyc", "ams", "sgp"]],
    ["de", ["fra", "ams"]],
    ["  DE ", ["fra", "ams"]],
    ["york", ["nyc"]],
    ["europe", ["fra", "ams"]],
    ["nyc1.relay", ["nyc"]],
    ["sg", ["sgp"]],
    ["zzz", []],
  ])("%j finds %j", (search, expected) => {
    expect(ids(filterServers(list, search))).toEqual(expected);
  });
});

describe("groups", () => {
  it("groups by region in order of first occurrence, an empty region as other", () => {
    expect(regionGroups(list).map((g) => [g.region, ids(g.servers)])).toEqual([
      ["Europe", ["fra", "ams"]],
      ["North America", ["nyc"]],
      ["other", ["sgp"]],
    ]);
  });

  it("takes favourites from the filtered servers in list order", () => {
    expect(ids(favoriteRows(list, ["sgp", "fra", "gone"]))).toEqual(["fra", "sgp"]);
    expect(ids(favoriteRows(filterServers(list, "de"), ["sgp", "fra"]))).toEqual(["fra"]);
  });

  it("takes recent servers in the recents' order, dropping unknown ones", () => {
    const recent = (server_id: string) => ({ server_id, city: "", country_code: "", connected_at: "" });
    expect(ids(recentRows(list, [recent("nyc"), recent("gone"), recent("fra"), recent("nyc")]))).toEqual([
      "nyc",
      "fra",
      "nyc",
    ]);
  });

  it("adds a new favourite at the end and takes a present one out", () => {
    expect(toggledFavorites(["a", "b"], "c")).toEqual(["a", "b", "c"]);
    expect(toggledFavorites(["a", "b", "c"], "b")).toEqual(["a", "c"]);
  });
});

describe("totals and detail", () => {
  it.each([
    [
      "counts online servers and sums capacity and clients",
      [relay("a", { current_clients: 30, max_clients: 100 }), relay("b", { status: "degraded", current_clients: 1, max_clients: 200 })],
      { online: 1, capacity: 300, clients: 31, load: 10 },
    ],
    ["reads 0 without capacity", [relay("a", { current_clients: 3, max_clients: 0 })], { online: 1, capacity: 0, clients: 3, load: 0 }],
    ["reads 0 for no servers", [], { online: 0, capacity: 0, clients: 0, load: 0 }],
  ])("%s", (_name, servers, totals) => {
    expect(serverTotals(servers)).toEqual(totals);
  });

  it("shows the chosen server, else the first, else none", () => {
    expect(detailServer(list, "ams")?.id).toBe("ams");
    expect(detailServer(list, null)?.id).toBe("fra");
    expect(detailServer(list, "gone")?.id).toBe("fra");
    expect(detailServer([], "ams")).toBeUndefined();
  });
});

describe("load and colours", () => {
  it.each([
    [0, 100, 0],
    [49, 100, 49],
    [1, 3, 33],
    [2, 3, 67],
    [5, 0, 0],
    [5, -1, 0],
    [150, 100, 150],
  ])("%i of %i clients is %i %", (current, max, percent) => {
    expect(loadPercent({ current_clients: current, max_clients: max })).toBe(percent);
  });

  it.each([
    [0, "#10b981", "#10b981"],
    [49, "#10b981", "#10b981"],
    [50, "#f59e0b", "#f59e0b"],
    [79, "#f59e0b", "#f59e0b"],
    [80, "#ef4444", "#f59e0b"],
    [149, "#ef4444", "#f59e0b"],
    [150, "#ef4444", "#ef4444"],
  ])("%i is coloured %s as a load and %s as a latency", (value, load, latency) => {
    expect(loadColor(value)).toBe(load);
    expect(latencyColor(value)).toBe(latency);
  });

  it.each([
    ["online", "#3b82f6"],
    ["degraded", "#ef4444"],
    ["offline", "#71717a"],
    ["", "#71717a"],
  ])("status %j is %s", (status, color) => {
    expect(statusColor(status)).toBe(color);
  });
});
