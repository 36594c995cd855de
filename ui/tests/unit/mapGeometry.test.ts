import { describe, expect, it } from "vitest";
import {
  clusterColor,
  clusterServers,
  connectedIds,
  initialTransform,
  labelOpacity,
  mapGeometry,
  routeHops,
  serverPopupPlacement,
  wrapTransform,
} from "../../src/lib/mapGeometry";
import type { ConnectionInfo } from "../../src/types";
import { relay } from "./servers";

// A 720 by 360 container: R = 360, W = 720, so one degree of longitude is
// exactly 2 px on the unzoomed map.
const geo = mapGeometry(720, 360);

describe("map geometry", () => {
  it.each([
    // w, h, R
    [720, 360, 360],
    [1000, 300, 500],
    [400, 600, 600],
  ])("a %i by %i container gives a map %i high and twice as wide", (w, h, R) => {
    const g = mapGeometry(w, h);
    expect(g.height).toBe(R);
    expect(g.width).toBe(2 * R);
    expect(g.project(0, 0)).toEqual([R, R / 2]);
    expect(g.project(-180, 90)).toEqual([0, 0]);
    expect(g.project(180, -90)).toEqual([2 * R, R]);
  });

  it("starts with 15° east in the middle and the map's vertical middle in the view's", () => {
    const g = mapGeometry(800, 600);
    const t = initialTransform(g, 800, 600);
    expect(t.k).toBe(1);
    expect(t.x + g.project(15, 0)[0]).toBeCloseTo(400);
    expect(t.y).toBe(0);
    // A wide, low view: R = 600, the map is pushed up by half its overflow.
    const wide = mapGeometry(1200, 400);
    const tw = initialTransform(wide, 1200, 400);
    expect(tw.y).toBe(-100);
    expect(tw.x).toBeGreaterThanOrEqual(-wide.width);
    expect(tw.x).toBeLessThanOrEqual(0);
  });

  it.each([
    // x, k, wrapped x (null: unchanged)
    [-100, 1, null],
    [0, 1, null],
    [10, 1, 10 - 720],
    [-730, 1, -730 + 720],
    [-720, 1, null],
    [5, 2, 5 - 1440],
    [-1500, 2, -1500 + 1440],
    [-1000, 2, null],
  ])("a pan to x = %i at zoom %i wraps to %s", (x, k, expected) => {
    const wrapped = wrapTransform({ x, y: -3, k }, geo.width);
    if (expected === null) expect(wrapped).toBeNull();
    else expect(wrapped).toEqual({ x: expected, y: -3, k });
  });
});

describe("greedy clustering", () => {
  // Longitudes in degrees: 2 px each.
  const at = (id: string, longitude: number, latitude = 0) => relay(id, { longitude, latitude });

  it.each([
    ["14 px apart share a marker", 7, 1],
    ["15 px apart stay apart", 7.5, 2],
    ["14 px apart vertically share a marker", 0, 1],
  ])("%s", (_name, secondLongitude, markers) => {
    const list = secondLongitude === 0 ? [at("a", 0), at("b", 0, -7)] : [at("a", 0), at("b", secondLongitude)];
    const clusters = clusterServers(list, geo.project);
    expect(clusters).toHaveLength(markers);
    expect(clusters[0].servers[0].id).toBe("a");
    expect([clusters[0].x, clusters[0].y]).toEqual(geo.project(0, 0));
  });

  it("measures from the server that started the marker, not from one that joined", () => {
    // 0, 10 and 20 px in this list order.
    const clusters = clusterServers([at("a", 0), at("b", 5), at("c", 10)], geo.project);
    expect(clusters.map((c) => c.servers.map((s) => s.id))).toEqual([["a", "b"], ["c"]]);
  });

  it("lets a later server start its own marker even when an earlier joined member is close", () => {
    // b joins a; c is 8 px from b but 16 px from a, so it starts a marker,
    // and d (4 px from c, 20 px from a) joins c.
    const clusters = clusterServers([at("a", 0), at("b", 4), at("c", 8), at("d", 10)], geo.project);
    expect(clusters.map((c) => c.servers.map((s) => s.id))).toEqual([["a", "b"], ["c", "d"]]);
    expect(clusters[1].longitude).toBe(8);
  });

  it("groups by unzoomed distance only, so a larger map splits what a small one groups", () => {
    const list = [at("a", 0), at("b", 5)];
    expect(clusterServers(list, mapGeometry(720, 360).project)).toHaveLength(1);
    expect(clusterServers(list, mapGeometry(1440, 720).project)).toHaveLength(2);
  });

  it("gives an empty list no markers", () => {
    expect(clusterServers([], geo.project)).toEqual([]);
  });
});

describe("marker labels and colours", () => {
  it.each([
    [1, 0],
    [1.79, 0],
    [1.8, 0.3],
    [2.4, 0.54],
    [2.99, 0.776],
    [3, 0.8],
    [8, 0.8],
  ])("at zoom %f labels show at opacity %f", (k, opacity) => {
    expect(labelOpacity(k)).toBeCloseTo(opacity, 6);
  });

  const cluster = (...servers: ReturnType<typeof relay>[]) => ({ servers, x: 0, y: 0, latitude: 0, longitude: 0 });
  it.each([
    ["a light load", [relay("a", { current_clients: 49, max_clients: 100 })], null, "#10b981"],
    ["a load of half", [relay("a", { current_clients: 50, max_clients: 100 })], null, "#f59e0b"],
    ["a load just under 0.8", [relay("a", { current_clients: 79, max_clients: 100 })], null, "#f59e0b"],
    ["a load of 0.8", [relay("a", { current_clients: 80, max_clients: 100 })], null, "#ef4444"],
    ["no capacity", [relay("a", { current_clients: 5, max_clients: 0 })], null, "#10b981"],
    [
      "the mean of 0.9 and 0 (no capacity)",
      [relay("a", { current_clients: 90, max_clients: 100 }), relay("b", { current_clients: 9, max_clients: 0 })],
      null,
      "#10b981",
    ],
    ["a full marker holding the chosen server", [relay("a", { current_clients: 99, max_clients: 100 }), relay("b")], "b", "#3b82f6"],
  ])("%s is drawn %s", (_name, servers, selected, color) => {
    expect(clusterColor(cluster(...servers), selected, new Set())).toBe(color);
  });

  it("draws a marker holding a connected server blue", () => {
    const info = { entry_server: { id: "b" }, exit_server: { id: "b" }, relay_path: [] } as unknown as ConnectionInfo;
    const full = cluster(relay("a", { current_clients: 99 }), relay("b", { current_clients: 99 }));
    expect(clusterColor(full, null, connectedIds(true, info))).toBe("#3b82f6");
    expect(clusterColor(full, null, connectedIds(false, info))).toBe("#ef4444");
  });
});

describe("server card placement", () => {
  it.each([
    // x, y, width: left, y, above
    ["room above", 400, 500, 800, 240, 484, true],
    ["at the top of the map", 400, 100, 800, 240, 116, false],
    ["just below the room it needs", 400, 395, 800, 240, 411, false],
    ["with exactly the room it needs", 400, 396, 800, 240, 380, true],
    ["near the left edge", 50, 500, 800, 8, 484, true],
    ["near the right edge", 780, 500, 800, 800 - 8 - 320, 484, true],
    ["in a container that cannot be measured", 790, 500, 0, 800 - 8 - 320, 484, true],
  ])("%s", (_name, x, y, width, left, top, above) => {
    expect(serverPopupPlacement(x, y, width)).toEqual({ left, y: top, above });
  });
});

describe("route", () => {
  const servers = [
    relay("entry", { longitude: 10, latitude: 50 }),
    relay("mid", { longitude: 20, latitude: 40 }),
    relay("exit", { longitude: -70, latitude: 40 }),
  ];
  const you = { latitude: 1, longitude: 2 };
  const info = (entry: string, exit: string, path: string[] = []) =>
    ({ entry_server: { id: entry }, exit_server: { id: exit }, relay_path: path }) as unknown as ConnectionInfo;

  it("joins the user and one server for a single hop", () => {
    expect(routeHops(info("entry", "entry"), servers, you).map((h) => h.label)).toEqual(["YOU", "SERVER"]);
  });

  it("passes guard, inner relays and exit for several hops, leaving out unknown servers", () => {
    const hops = routeHops(info("entry", "exit", ["entry", "mid", "gone", "exit"]), servers, you);
    expect(hops.map((h) => [h.label, h.color])).toEqual([
      ["YOU", "var(--color-accent)"],
      ["GUARD", "#10b981"],
      ["RELAY", "#f59e0b"],
      ["EXIT", "#ef4444"],
    ]);
    expect(routeHops(info("gone", "exit"), servers, you).map((h) => h.label)).toEqual(["YOU", "EXIT"]);
  });
});
