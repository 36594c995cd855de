// The dashboard at "/": the world map, the connect button with the chosen
// server, the bonding channels of a bonded connection, and the network bar.
// While it is shown it refreshes the server list every 30 s and asks for the
// user's location once per page life.
import { onCleanup, onMount, Show } from "solid-js";
import { fetchServers, getUserLocation } from "../commands";
import { BondingChannelList } from "../components/dashboard/BondingChannelList";
import { ConnectButton } from "../components/dashboard/ConnectButton";
import { ServerMap } from "../components/map/ServerMap";
import { LatencyChart } from "../components/network/LatencyChart";
import { NetworkStatusBadge } from "../components/network/NetworkStatusBadge";
import { SpeedStats } from "../components/network/SpeedStats";
import { NetworkMonitor } from "../lib/monitor";
import {
  isConnected,
  preferences,
  selectedServerId,
  servers,
  setServers,
  setUserLocation,
  userLocation,
} from "../store";
import type { RelayServer } from "../types";
import "../components/dashboard/dashboard.css";
import { markPainted } from "../lib/paintMarker";

export const SERVER_REFRESH_MS = 30_000;

export function locationText(server: RelayServer | undefined): string {
  return server ? `${server.city}, ${server.country_code}` : "Auto (Best Server)";
}

function PinIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="var(--color-accent)" stroke-width="1.8"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d="M12 21s-7-6.2-7-11.5A7 7 0 0 1 19 9.5C19 14.8 12 21 12 21z" />
      <circle cx="12" cy="9.5" r="2.5" />
    </svg>
  );
}

export function HomeView() {
  markPainted("dashboard");
  const monitor = NetworkMonitor();
  const chosen = () => {
    const id = selectedServerId();
    return id === null ? undefined : servers().find((s) => s.id === id);
  };
  const showBonding = () => {
    const mode = preferences().bonding_mode;
    return isConnected() && !!mode && mode !== "None";
  };

  onMount(() => {
    fetchServers().then(
      (list) => setServers(list),
      (error) => console.error("Failed to fetch servers:", error),
    );
    if (!userLocation()) {
      getUserLocation().then(
        (location) => setUserLocation(location),
        (error) => console.error("Failed to get user location:", error),
      );
    }
    const timer = setInterval(() => {
      fetchServers().then(
        (list) => setServers(list),
        () => {
          // A failed refresh keeps the list; the next tick tries again.
        },
      );
    }, SERVER_REFRESH_MS);
    onCleanup(() => clearInterval(timer));
  });

  return (
    <section class="home" aria-label="Dashboard" data-testid="home-view">
      <div class="home-main">
        <div class="home-map">
          <ServerMap />
        </div>
        <div class="home-controls">
          <div class="home-controls-inner">
            <ConnectButton selectedServerId={selectedServerId()} locationName={locationText(chosen())} />
            <div class="home-server-card" data-testid="home-server-card">
              <PinIcon />
              <span class="home-server-caption">Location</span>
              <span class="home-server-location" data-testid="location-text">{locationText(chosen())}</span>
            </div>
            <Show when={showBonding()}>
              <div class="home-bonding">
                <BondingChannelList channels={monitor.bondingChannels()} />
              </div>
            </Show>
          </div>
        </div>
      </div>
      <div class="home-net-bar">
        <div class="home-net-bar-status">
          <NetworkStatusBadge quality={monitor.networkQuality()} card={false} />
        </div>
        <div class="home-net-bar-chart">
          <LatencyChart history={monitor.latencyHistory()} latencyMs={monitor.latencyMs()} card={false} />
        </div>
        <div class="home-net-bar-speeds">
          <SpeedStats downSpeed={monitor.downSpeed()} upSpeed={monitor.upSpeed()} card={false} />
        </div>
      </div>
    </section>
  );
}
