// The world map's arithmetic, kept apart from its drawing so it can be
// checked on its own: the equirectangular geometry for a container size,
// the initial view, the horizontal wrap of a pan, the greedy grouping of
// nearby relays, the label fade by zoom, the server card's placement, the
// route's hops and the marker colour.
//
//   const geo = mapGeometry(900, 500);
//   const clusters = clusterServers(servers, geo.project);
import type { ConnectionInfo, RelayServer } from "../types";
import { AMBER, BLUE, GREEN, RED } from "./serverLook";

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 8;
// Servers closer than this on the unzoomed map share one marker.
export const CLUSTER_DISTANCE_PX = 15;
// What the server card is assumed to measure when it is placed.
export const POPUP_WIDTH = 320;
export const POPUP_HEIGHT = 360;
export const POPUP_GAP = 16;
export const POPUP_MARGIN = 8;
// The size taken when the container cannot be measured.
export const FALLBACK_WIDTH = 800;
export const FALLBACK_HEIGHT = 400;

export type Point = [number, number];

export interface MapGeometry {
  // The map's height R and the world's width W = 2R.
  height: number;
  width: number;
  // Longitude and latitude in degrees to unzoomed map pixels.
  project: (longitude: number, latitude: number) => Point;
}

export interface Transform {
  x: number;
  y: number;
  k: number;
}

export interface MarkerCluster {
  servers: RelayServer[];
  x: number;
  y: number;
  latitude: number;
  longitude: number;
}

export interface RouteHop {
  lng: number;
  lat: number;
  label: "YOU" | "SERVER" | "GUARD" | "RELAY" | "EXIT";
  color: string;
}

export function mapGeometry(containerWidth: number, containerHeight: number): MapGeometry {
  const height = Math.max(containerHeight, containerWidth / 2);
  const width = 2 * height;
  return {
    height,
    width,
    project: (longitude, latitude) => [width / 2 + (width * longitude) / 360, height / 2 - (height * latitude) / 180],
  };
}

// Longitude 15° east in the middle of the view, the map's vertical middle in
// the view's middle, no zoom.
export function initialTransform(geo: MapGeometry, containerWidth: number, containerHeight: number): Transform {
  let x = containerWidth / 2 - (geo.width * 13) / 24;
  if (x > 0) x -= geo.width;
  else if (x < -geo.width) x += geo.width;
  return { x, y: (containerHeight - geo.height) / 2, k: 1 };
}

// Brings a pan back by one zoomed world width once it leaves [-W·k, 0], so
// the three drawn copies always cover the view. Null when x is in range.
export function wrapTransform(t: Transform, worldWidth: number): Transform | null {
  const span = worldWidth * t.k;
  if (t.x > 0) return { ...t, x: t.x - span };
  if (t.x < -span) return { ...t, x: t.x + span };
  return null;
}

// Greedy in list order: each server not yet placed starts a marker at its own
// position and takes in every other unplaced server closer than 15 px to it.
// Distances are always measured from the starting server.
export function clusterServers(servers: RelayServer[], project: MapGeometry["project"]): MarkerCluster[] {
  const limit = CLUSTER_DISTANCE_PX * CLUSTER_DISTANCE_PX;
  const points = servers.map((s) => project(s.longitude, s.latitude));
  const placed = new Set<string>();
  const clusters: MarkerCluster[] = [];
  servers.forEach((first, i) => {
    if (placed.has(first.id)) return;
    const [x, y] = points[i];
    const members = [first];
    servers.forEach((other, j) => {
      if (j === i || other.id === first.id || placed.has(other.id)) return;
      const dx = points[j][0] - x;
      const dy = points[j][1] - y;
      if (dx * dx + dy * dy < limit) {
        members.push(other);
        placed.add(other.id);
      }
    });
    placed.add(first.id);
    clusters.push({ servers: members, x, y, latitude: first.latitude, longitude: first.longitude });
  });
  return clusters;
}

// City labels fade in from zoom 1.8 and are fully shown (0.8) from zoom 3.
export function labelOpacity(k: number): number {
  if (k < 1.8) return 0;
  if (k < 3) return 0.3 + (k - 1.8) * 0.4;
  return 0.8;
}

export interface PopupPlacement {
  // The card's left edge and its anchor row: the bottom edge at `y` when it
  // sits above the point, the top edge when it sits below.
  left: number;
  y: number;
  above: boolean;
}

// The server card sits above the clicked point unless there is no room for
// it there; horizontally it is centred on the point but kept 8 px inside the
// container.
export function serverPopupPlacement(x: number, y: number, containerWidth: number): PopupPlacement {
  const width = containerWidth > 0 ? containerWidth : FALLBACK_WIDTH;
  const above = !(y - POPUP_GAP < POPUP_HEIGHT + 20);
  const half = POPUP_WIDTH / 2;
  let left = x - half;
  if (x - half < POPUP_MARGIN) left = POPUP_MARGIN;
  else if (x + half > width - POPUP_MARGIN) left = width - POPUP_MARGIN - POPUP_WIDTH;
  return { left, y: above ? y - POPUP_GAP : y + POPUP_GAP, above };
}

// The ids of the servers of the running connection, none when not connected.
export function connectedIds(connected: boolean, info: ConnectionInfo | null): Set<string> {
  const ids = new Set<string>();
  if (connected && info) {
    if (info.entry_server?.id) ids.add(info.entry_server.id);
    if (info.exit_server?.id) ids.add(info.exit_server.id);
  }
  return ids;
}

// Blue for a marker holding the chosen or a connected server, otherwise the
// load colour of its servers' mean load share.
export function clusterColor(cluster: MarkerCluster, selectedId: string | null, connected: Set<string>): string {
  if (cluster.servers.some((s) => s.id === selectedId || connected.has(s.id))) return BLUE;
  const mean =
    cluster.servers.reduce((sum, s) => sum + (s.max_clients > 0 ? s.current_clients / s.max_clients : 0), 0) /
    cluster.servers.length;
  if (mean < 0.5) return GREEN;
  if (mean < 0.8) return AMBER;
  return RED;
}

// The points the route of the running connection passes, from the user's
// position; hops whose server is not in the list are left out.
export function routeHops(
  info: ConnectionInfo,
  servers: RelayServer[],
  user: { latitude: number; longitude: number },
): RouteHop[] {
  const byId = (id: string | undefined) => (id === undefined ? undefined : servers.find((s) => s.id === id));
  const entryId = info.entry_server?.id;
  const exitId = info.exit_server?.id;
  const multiHop = entryId !== exitId;
  const hops: RouteHop[] = [{ lng: user.longitude, lat: user.latitude, label: "YOU", color: "var(--color-accent)" }];
  const entry = byId(entryId);
  if (entry) hops.push({ lng: entry.longitude, lat: entry.latitude, label: multiHop ? "GUARD" : "SERVER", color: GREEN });
  if (multiHop && info.relay_path && info.relay_path.length > 2) {
    for (const id of info.relay_path.slice(1, -1)) {
      const relay = byId(id);
      if (relay) hops.push({ lng: relay.longitude, lat: relay.latitude, label: "RELAY", color: AMBER });
    }
  }
  if (multiHop) {
    const exit = byId(exitId);
    if (exit) hops.push({ lng: exit.longitude, lat: exit.latitude, label: "EXIT", color: RED });
  }
  return hops;
}
