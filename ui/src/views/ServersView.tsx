// The server browser at "/servers": every relay with its status, latency and
// load, a search, favourites, recent servers and region groups, and the
// figures of one server in a detail panel. While it is shown the list is
// refreshed every 30 s and the latencies every 60 s.
import { createMemo, createSignal, For, onCleanup, onMount, Show, type JSX } from "solid-js";
import { fetchServers, pingServers } from "../commands";
import { favoriteSaveError, loadStoredFavorites, toggleFavorite } from "../lib/favoritesSave";
import { ServersIcon } from "../layout/icons";
import {
  detailServer,
  favoriteRows,
  filterServers,
  RECENT_SHOWN,
  recentRows,
  regionGroups,
  serverTotals,
} from "../lib/serverList";
import {
  BLUE,
  latencyColor,
  latencyOf,
  loadColor,
  loadPercent,
  statusColor,
  UNKNOWN_COLOR,
} from "../lib/serverLook";
import {
  favorites,
  isConnected,
  recentConnections,
  selectedServerId,
  serverLatencies,
  servers,
  setSelectedServerId,
  setServerLatencies,
  setServers,
} from "../store";
import type { RelayServer } from "../types";
import "./servers.css";
import { markPainted } from "../lib/paintMarker";

export const LIST_REFRESH_MS = 30_000;
export const PING_REFRESH_MS = 60_000;

type IconName = "users" | "gauge" | "clock" | "signal";

// Each entry makes a fresh node: one DOM node can stand in one place only.
const ICON_PATHS: Record<IconName | "search" | "chevron", () => JSX.Element> = {
  users: () => <path d="M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM22 21v-2a4 4 0 0 0-3-3.9M16 3.1a4 4 0 0 1 0 7.8" />,
  gauge: () => <path d="M12 14l4-4M3.3 19a10 10 0 1 1 17.4 0" />,
  clock: () => <path d="M12 7v5l3 3M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z" />,
  signal: () => <path d="M2 20h.01M7 20v-4M12 20v-8M17 20V8M22 4v16" />,
  search: () => <path d="M11 19a8 8 0 1 0 0-16 8 8 0 0 0 0 16zM21 21l-4.3-4.3" />,
  chevron: () => <path d="M9 6l6 6-6 6" />,
};

function Icon(props: { name: keyof typeof ICON_PATHS; size?: number }) {
  return (
    <svg width={props.size ?? 12} height={props.size ?? 12} viewBox="0 0 24 24" fill="none" stroke="currentColor"
      stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      {ICON_PATHS[props.name]()}
    </svg>
  );
}

export function HeaderStat(props: { label: string; value: string; color: string }) {
  return (
    <div class="srv-stat">
      <span class="srv-stat-label">{props.label}</span>
      <span class="srv-stat-value" style={{ color: props.color }} data-testid={`stat-${props.label.toLowerCase()}`}>
        {props.value}
      </span>
    </div>
  );
}

export function ServerGroupHeader(props: { title: string; count: number; expanded: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      class="srv-group-header"
      aria-expanded={props.expanded ? "true" : "false"}
      data-testid="group-header"
      onClick={() => props.onToggle()}
    >
      <span class="srv-chevron" style={{ transform: `rotate(${props.expanded ? 90 : 0}deg)` }}>
        <Icon name="chevron" />
      </span>
      <span class="srv-group-title">{props.title}</span>
      <span class="srv-group-count">{props.count}</span>
    </button>
  );
}

export function ServerRow(props: {
  server: RelayServer;
  selected: boolean;
  favorite: boolean;
  latency: number | undefined;
  disabled: boolean;
  onSelect: () => void;
  onToggleFavorite: () => void;
  saveError?: string | null;
  loadPercent: (s: RelayServer) => number;
  loadColor: (percent: number) => string;
  latencyColor: (ms: number) => string;
  statusColor: (status: string) => string;
}) {
  const select = () => {
    if (!props.disabled) props.onSelect();
  };
  return (
    <div
      class="srv-row"
      classList={{ dimmed: props.disabled && !props.selected, locked: props.disabled }}
      role="button"
      tabIndex={0}
      aria-pressed={props.selected ? "true" : "false"}
      aria-label={`Select ${props.server.city} server`}
      data-testid="server-row"
      data-server-id={props.server.id}
      onClick={select}
      onKeyDown={(e) => {
        if (e.key === "Enter" && e.target === e.currentTarget) {
          e.preventDefault();
          select();
        }
      }}
    >
      <span class="srv-dot" style={{ background: props.statusColor(props.server.status) }} />
      <div class="srv-row-names">
        <div class="srv-row-city">{props.server.city}</div>
        <div class="srv-row-host">{props.server.hostname}</div>
        <Show when={props.saveError}>
          <div class="srv-save-error" role="alert" data-testid="save-error">{props.saveError}</div>
        </Show>
      </div>
      <Show when={props.latency !== undefined}>
        <span class="srv-row-figure" data-testid="row-latency" style={{ color: props.latencyColor(props.latency!) }}>
          {props.latency}ms
        </span>
      </Show>
      <span class="srv-row-figure">
        <span class="srv-dot" style={{ background: props.loadColor(props.loadPercent(props.server)) }} />
        {props.loadPercent(props.server)}%
      </span>
      <button
        type="button"
        class="srv-star"
        aria-label={props.favorite ? "Unfavorite" : "Favorite"}
        style={{ color: props.favorite ? "#f59e0b" : "rgba(255,255,255,0.1)" }}
        onClick={(e) => {
          e.stopPropagation();
          props.onToggleFavorite();
        }}
        onKeyDown={(e) => e.stopPropagation()}
      >
        {props.favorite ? "★" : "☆"}
      </button>
    </div>
  );
}

export function DetailStat(props: { icon: IconName; label: string; value: string; valueColor?: string }) {
  return (
    <div class="srv-tile">
      <div class="srv-tile-head">
        <Icon name={props.icon} />
        <span>{props.label}</span>
      </div>
      <div class="srv-tile-value" data-testid={`detail-${props.label.toLowerCase()}`}
        style={{ color: props.valueColor ?? "var(--color-text)" }}>
        {props.value}
      </div>
    </div>
  );
}

export function DetailRow(props: { label: string; value: string }) {
  return (
    <div class="srv-node-row">
      <span>{props.label}</span>
      <span>{props.value}</span>
    </div>
  );
}

function ServerDetailPanel(props: {
  server: RelayServer | undefined;
  favorite: (id: string) => boolean;
  onToggleFavorite: (id: string) => void;
  onSelect: (id: string) => void;
}) {
  return (
    <div class="srv-detail" data-testid="server-detail">
      <Show
        when={props.server}
        fallback={
          <div class="srv-empty">
            <ServersIcon size={28} />
            <span>Select a server</span>
          </div>
        }
      >
        {(server) => {
          const load = () => loadPercent(server());
          const latency = () => latencyOf(serverLatencies(), server().id);
          const chosen = () => selectedServerId() === server().id;
          const healthy = () => server().status === "online";
          return (
            <>
              <div class="srv-detail-head">
                <ServersIcon size={28} />
                <div>
                  <div class="srv-detail-city" data-testid="detail-city">{server().city}</div>
                  <div class="srv-detail-sub">
                    {server().region} · {server().country_code}
                  </div>
                </div>
                <div class="srv-detail-status" style={{ color: statusColor(server().status) }}>
                  <span class="srv-dot" style={{ background: statusColor(server().status) }} />
                  <span>{server().status}</span>
                </div>
              </div>
              <div class="srv-tiles">
                <DetailStat icon="users" label="Connections"
                  value={`${server().current_clients} / ${server().max_clients}`} />
                <DetailStat icon="gauge" label="Load" value={`${load()}%`} valueColor={loadColor(load())} />
                <DetailStat
                  icon="clock"
                  label="Latency"
                  value={latency() === undefined ? "--" : `${latency()}ms`}
                  valueColor={latency() === undefined ? UNKNOWN_COLOR : latencyColor(latency()!)}
                />
                <DetailStat
                  icon="signal"
                  label="Status"
                  value={healthy() ? "Healthy" : "Degraded"}
                  valueColor={healthy() ? "#10b981" : "#ef4444"}
                />
              </div>
              <div class="srv-usage">
                <div class="srv-usage-head">
                  <span>Capacity Usage</span>
                  <span style={{ color: loadColor(load()) }}>{load()}%</span>
                </div>
                <div class="srv-usage-bar">
                  <div
                    class="srv-usage-fill"
                    style={{
                      width: `${Math.min(Math.max(load(), 0), 100)}%`,
                      background: loadColor(load()),
                      "box-shadow": `0 0 10px ${loadColor(load())}`,
                    }}
                  />
                </div>
              </div>
              <div class="srv-node">
                <div class="srv-node-title">Node Details</div>
                <DetailRow label="Hostname" value={server().hostname} />
                <DetailRow label="Public IP" value={server().public_ip} />
                <DetailRow label="Port (WireGuard)" value={String(server().wireguard_port)} />
                <DetailRow label="Port (QUIC)" value={String(server().quic_port)} />
                <DetailRow
                  label="Coordinates"
                  value={`${Number(server().latitude).toFixed(2)}, ${Number(server().longitude).toFixed(2)}`}
                />
              </div>
              <div class="srv-actions">
                <button
                  type="button"
                  class="srv-select"
                  classList={{ chosen: chosen() }}
                  data-testid="detail-select"
                  disabled={isConnected()}
                  onClick={() => props.onSelect(server().id)}
                >
                  {chosen() ? "Selected" : "Select Server"}
                </button>
                <button
                  type="button"
                  class="srv-detail-star"
                  classList={{ on: props.favorite(server().id) }}
                  data-testid="detail-star"
                  aria-label={props.favorite(server().id) ? "Remove from favorites" : "Add to favorites"}
                  onClick={() => props.onToggleFavorite(server().id)}
                >
                  {props.favorite(server().id) ? "★" : "☆"}
                </button>
              </div>
              <Show when={favoriteSaveError(server().id)}>
                <div class="srv-save-error" role="alert" data-testid="detail-save-error">
                  {favoriteSaveError(server().id)}
                </div>
              </Show>
            </>
          );
        }}
      </Show>
    </div>
  );
}

export function ServersView() {
  markPainted("servers");
  const [search, setSearch] = createSignal("");
  const [expanded, setExpanded] = createSignal<Record<string, boolean>>({});

  const filtered = createMemo(() => filterServers(servers(), search()));
  const favoriteList = createMemo(() => favoriteRows(filtered(), favorites()));
  const recentList = createMemo(() => recentRows(servers(), recentConnections()));
  const groups = createMemo(() => regionGroups(filtered()));
  const totals = createMemo(() => serverTotals(servers()));
  const detail = createMemo(() => detailServer(servers(), selectedServerId()));
  const favoriteSet = createMemo(() => new Set(favorites()));

  const isExpanded = (key: string) => expanded()[key] !== false;
  const toggleGroup = (key: string) => setExpanded({ ...expanded(), [key]: !isExpanded(key) });

  const choose = (id: string) => {
    if (!isConnected()) setSelectedServerId(id);
  };

  const refreshServers = () =>
    fetchServers().then(
      (list) => setServers(list),
      (error) => console.error("Failed to fetch servers:", error),
    );
  const refreshLatencies = () => {
    pingServers().then(
      (list) => setServerLatencies(list),
      (error) => console.error("Failed to ping servers:", error),
    );
  };

  onMount(() => {
    let left = false;
    const timers: ReturnType<typeof setInterval>[] = [];
    onCleanup(() => {
      left = true;
      timers.forEach(clearInterval);
    });
    // The rows can show from the list already in hand, so the favourites are
    // read at once and do not wait for the refresh.
    void loadStoredFavorites();
    void (async () => {
      await refreshServers();
      if (left) return;
      refreshLatencies();
      timers.push(setInterval(() => void refreshServers(), LIST_REFRESH_MS));
      timers.push(setInterval(refreshLatencies, PING_REFRESH_MS));
    })();
  });

  // `pinned`: a row of the favourites group, always shown as a favourite.
  const row = (server: RelayServer, pinned = false) => (
    <ServerRow
      server={server}
      selected={selectedServerId() === server.id}
      favorite={pinned || favoriteSet().has(server.id)}
      latency={latencyOf(serverLatencies(), server.id)}
      disabled={isConnected()}
      onSelect={() => choose(server.id)}
      onToggleFavorite={() => toggleFavorite(server.id)}
      saveError={favoriteSaveError(server.id)}
      loadPercent={loadPercent}
      loadColor={loadColor}
      latencyColor={latencyColor}
      statusColor={statusColor}
    />
  );

  return (
    <section class="srv" aria-labelledby="servers-title" data-testid="servers-view">
      <header class="srv-header">
        <ServersIcon size={20} />
        <div>
          <h1 id="servers-title" class="srv-title">Global Servers</h1>
          <div class="srv-subtitle">Live Node Readout</div>
        </div>
        <div class="srv-stats">
          <HeaderStat label="Nodes" value={String(totals().online)} color={BLUE} />
          <HeaderStat label="Load" value={`${totals().load}%`} color={loadColor(totals().load)} />
          <HeaderStat label="Capacity" value={String(totals().capacity)} color="var(--color-text)" />
        </div>
      </header>
      <div class="srv-body">
        <div class="srv-list">
          <div class="srv-search">
            <Icon name="search" size={14} />
            <input
              type="search"
              aria-label="Search servers"
              placeholder="Search..."
              value={search()}
              onInput={(e) => setSearch(e.currentTarget.value)}
            />
            <Show when={search() !== ""}>
              <button type="button" class="srv-clear" aria-label="Clear" onClick={() => setSearch("")}>
                ×
              </button>
            </Show>
          </div>
          <div data-testid="server-list">
            <Show when={favoriteList().length > 0}>
              <ServerGroupHeader title="Favorites" count={favoriteList().length}
                expanded={isExpanded("favorites")} onToggle={() => toggleGroup("favorites")} />
              <Show when={isExpanded("favorites")}>
                <For each={favoriteList()}>{(server) => row(server, true)}</For>
              </Show>
            </Show>
            <Show when={recentList().length > 0 && search() === ""}>
              <ServerGroupHeader title="Recent" count={recentList().length}
                expanded={isExpanded("recent")} onToggle={() => toggleGroup("recent")} />
              <Show when={isExpanded("recent")}>
                <For each={recentList().slice(0, RECENT_SHOWN)}>
                  {(server) => row(server)}
                </For>
              </Show>
            </Show>
            <For each={groups()}>
              {(group) => (
                <>
                  <ServerGroupHeader title={group.region} count={group.servers.length}
                    expanded={isExpanded(group.region)} onToggle={() => toggleGroup(group.region)} />
                  <Show when={isExpanded(group.region)}>
                    <For each={group.servers}>{(server) => row(server)}</For>
                  </Show>
                </>
              )}
            </For>
            <Show when={filtered().length === 0}>
              <div class="srv-empty" data-testid="server-list-empty">
                <ServersIcon size={28} />
                <span>{search() !== "" ? "No match" : "No relays"}</span>
              </div>
            </Show>
          </div>
        </div>
        <ServerDetailPanel
          server={detail()}
          favorite={(id) => favoriteSet().has(id)}
          onToggleFavorite={toggleFavorite}
          onSelect={choose}
        />
      </div>
    </section>
  );
}
