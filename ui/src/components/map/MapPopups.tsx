// The map's two pop-ups: the list of a group's servers and the card of one
// server with its figures and the button that chooses it.
import { For, Show } from "solid-js";
import { serverPopupPlacement, type MarkerCluster } from "../../lib/mapGeometry";
import { latencyColor, latencyOf, loadColor, loadPercent, statusColor, UNKNOWN_COLOR } from "../../lib/serverLook";
import { isConnected, selectedServerId, serverLatencies, setSelectedServerId } from "../../store";
import type { RelayServer } from "../../types";
import { ServersIcon } from "../../layout/icons";

// The gap between a group's point and the bottom of its list.
const CLUSTER_POPUP_GAP = 10;

export function ClusterPopup(props: {
  state: { x: number; y: number; cluster: MarkerCluster };
  onPick: (server: RelayServer) => void;
}) {
  return (
    <div
      class="map-cluster-popup"
      data-testid="cluster-popup"
      style={{ left: `${props.state.x}px`, top: `${props.state.y - CLUSTER_POPUP_GAP}px` }}
      onClick={(e) => e.stopPropagation()}
    >
      <For each={props.state.cluster.servers}>
        {(server) => (
          <button
            type="button"
            class="map-cluster-row"
            aria-current={server.id === selectedServerId() ? "true" : undefined}
            onClick={() => props.onPick(server)}
          >
            <span>{server.city}</span>
            <span style={{ color: loadColor(loadPercent(server)) }}>{loadPercent(server)}%</span>
          </button>
        )}
      </For>
    </div>
  );
}

export function ServerPopup(props: {
  state: { x: number; y: number; server: RelayServer };
  containerWidth: number;
  onClose: () => void;
}) {
  // The card shows the figures of the moment it was opened.
  const server = props.state.server;
  const latency = latencyOf(serverLatencies(), server.id);
  const load = loadPercent(server);
  const place = serverPopupPlacement(props.state.x, props.state.y, props.containerWidth);
  const chosen = () => selectedServerId() === server.id;
  const choose = () => {
    if (!isConnected()) setSelectedServerId(server.id);
    props.onClose();
  };
  return (
    <div
      class="map-server-popup"
      classList={{ above: place.above }}
      data-testid="server-popup"
      data-placement={place.above ? "above" : "below"}
      style={{ left: `${place.left}px`, top: `${place.y}px` }}
      onClick={(e) => e.stopPropagation()}
    >
      <div class="msp-head">
        <ServersIcon size={20} />
        <div>
          <div class="msp-city" data-testid="popup-city">{server.city}</div>
          <div class="msp-sub">
            {server.region} · {server.country_code}
          </div>
        </div>
        <button type="button" class="msp-close" aria-label="Close" onClick={() => props.onClose()}>
          ×
        </button>
      </div>
      <div class="msp-status" style={{ color: statusColor(server.status) }}>
        <span class="msp-dot" style={{ background: statusColor(server.status) }} />
        <span>{server.status}</span>
      </div>
      <div class="msp-figures">
        <div>
          <div class="msp-caption">Load</div>
          <div class="msp-value" data-testid="popup-load" style={{ color: loadColor(load) }}>{load}%</div>
        </div>
        <div>
          <div class="msp-caption">Latency</div>
          <Show
            when={latency !== undefined}
            fallback={<div class="msp-value" data-testid="popup-latency" style={{ color: UNKNOWN_COLOR }}>--</div>}
          >
            <div class="msp-value" data-testid="popup-latency" style={{ color: latencyColor(latency!) }}>
              {latency}ms
            </div>
          </Show>
        </div>
        <div>
          <div class="msp-caption">Clients</div>
          <div class="msp-value">
            {server.current_clients}/{server.max_clients}
          </div>
        </div>
      </div>
      <div class="msp-capacity">
        <div class="msp-capacity-head">
          <span class="msp-caption">Capacity</span>
          <span class="msp-value msp-value-small" style={{ color: loadColor(load) }}>{load}%</span>
        </div>
        <div class="msp-bar">
          <div
            class="msp-bar-fill"
            style={{
              width: `${Math.min(Math.max(load, 0), 100)}%`,
              background: loadColor(load),
              "box-shadow": `0 0 8px ${loadColor(load)}`,
            }}
          />
        </div>
      </div>
      <div class="msp-lines">
        <div class="msp-line">
          <span class="msp-caption">Hostname</span>
          <span>{server.hostname}</span>
        </div>
        <div class="msp-line">
          <span class="msp-caption">IP</span>
          <span>{server.public_ip}</span>
        </div>
        <div class="msp-line">
          <span class="msp-caption">Ports</span>
          <span>
            WG:{server.wireguard_port} / Q:{server.quic_port}
          </span>
        </div>
      </div>
      <button
        type="button"
        class="msp-select"
        classList={{ chosen: chosen() }}
        data-testid="popup-select"
        disabled={isConnected()}
        onClick={choose}
      >
        {chosen() ? "Selected" : "Select Server"}
      </button>
    </div>
  );
}
