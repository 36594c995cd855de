// What the server browser derives from the store: the search, the
// favourite, recent and region groups, the totals and the server the
// detail panel shows.
import type { RecentConnection, RelayServer } from "../types";

export const RECENT_SHOWN = 5;
export const NO_REGION = "other";

export interface RegionGroup {
  region: string;
  servers: RelayServer[];
}

export interface ServerTotals {
  online: number;
  capacity: number;
  clients: number;
  load: number;
}

// Servers whose city, country code, host name or region contains the search
// text, compared lower-cased with the surrounding blanks of the text ignored.
export function filterServers(servers: RelayServer[], search: string): RelayServer[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return servers;
  return servers.filter((s) =>
    [s.city, s.country_code, s.hostname, s.region].some((field) => (field ?? "").toLowerCase().includes(needle)),
  );
}

export function favoriteRows(filtered: RelayServer[], favorites: string[]): RelayServer[] {
  const wanted = new Set(favorites);
  return filtered.filter((s) => wanted.has(s.id));
}

export function recentRows(servers: RelayServer[], recents: RecentConnection[]): RelayServer[] {
  const rows: RelayServer[] = [];
  for (const recent of recents) {
    const server = servers.find((s) => s.id === recent.server_id);
    if (server) rows.push(server);
  }
  return rows;
}

// Groups in the order their region first occurs; an empty region is "other".
export function regionGroups(filtered: RelayServer[]): RegionGroup[] {
  const groups = new Map<string, RelayServer[]>();
  for (const server of filtered) {
    const region = server.region || NO_REGION;
    let list = groups.get(region);
    if (!list) groups.set(region, (list = []));
    list.push(server);
  }
  return [...groups].map(([region, list]) => ({ region, servers: list }));
}

export function serverTotals(servers: RelayServer[]): ServerTotals {
  let online = 0;
  let capacity = 0;
  let clients = 0;
  for (const s of servers) {
    if (s.status === "online") online++;
    capacity += s.max_clients;
    clients += s.current_clients;
  }
  return { online, capacity, clients, load: capacity === 0 ? 0 : Math.round((clients / capacity) * 100) };
}

// The chosen server, else the first of the list; undefined for an empty list.
export function detailServer(servers: RelayServer[], selectedId: string | null): RelayServer | undefined {
  return servers.find((s) => s.id === selectedId) ?? servers[0];
}

// The favourites after one press of a star: the id taken out when present,
// else appended.
export function toggledFavorites(favorites: string[], id: string): string[] {
  return favorites.includes(id) ? favorites.filter((f) => f !== id) : [...favorites, id];
}
