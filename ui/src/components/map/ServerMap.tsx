// ServerMap: the zoomable, horizontally wrapping world map of the relays.
// Everything it shows comes from the store; the only thing it writes is the
// chosen server, from the server card.
//
// The drawing is plain SVG built by hand: the countries, the route, the
// user's position and one marker per group of nearby servers, three copies
// side by side so a pan never reaches an edge. Panning only moves one
// transform; a redraw happens when the zoom, the groups or an input
// changes, at most once per animation frame, and keeps markers at their
// screen size whatever the zoom. It touches as little as it can: a zoom
// rewrites one transform per marker, and only markers whose look changed
// are made again.
import { geoEquirectangular, geoPath, type GeoPath } from "d3-geo";
import { select } from "d3-selection";
import { zoom, zoomIdentity, type D3ZoomEvent, type ZoomBehavior } from "d3-zoom";
import { createEffect, createMemo, createSignal, createUniqueId, on, onCleanup, onMount, Show } from "solid-js";
import {
  clusterColor,
  clusterServers,
  connectedIds,
  initialTransform,
  labelOpacity,
  mapGeometry,
  MAX_ZOOM,
  MIN_ZOOM,
  FALLBACK_HEIGHT,
  FALLBACK_WIDTH,
  routeHops,
  wrapTransform,
  type MapGeometry,
  type MarkerCluster,
  type Transform,
} from "../../lib/mapGeometry";
import { isMobile } from "../../lib/page";
import { AMBER, BLUE, GREEN, RED } from "../../lib/serverLook";
import { loadWorldFeatures, type CountryFeature } from "../../lib/world";
import { connectionInfo, isConnected, selectedServerId, servers, userLocation } from "../../store";
import type { RelayServer } from "../../types";
import { ClusterPopup, ServerPopup } from "./MapPopups";
import "./map.css";

const SVG_NS = "http://www.w3.org/2000/svg";
// A press and release this close together is a click, not a drag.
const CLICK_DISTANCE_PX = 5;
// After a size change the markers are rebuilt this much later.
const REBUILD_DELAY_MS = 10;
// The marker colours, whose breathing paints are made up front so they
// breathe in step.
const MARKER_COLORS = [GREEN, AMBER, RED, BLUE];

export type MapPopup =
  | { kind: "cluster"; x: number; y: number; cluster: MarkerCluster }
  | { kind: "server"; x: number; y: number; server: RelayServer };

// Elements get presentation attributes only: the page's policy refuses
// style attributes, so glows are style rules fed through `color`.
type Attrs = Record<string, string | number>;

function el(name: string, attrs: Attrs, parent?: Element): SVGElement {
  const node = document.createElementNS(SVG_NS, name);
  for (const key in attrs) node.setAttribute(key, String(attrs[key]));
  parent?.appendChild(node);
  return node;
}

export function ServerMap() {
  let container!: HTMLDivElement;
  let surface!: SVGSVGElement;
  let layer!: SVGGElement;

  const [ready, setReady] = createSignal(false);
  const [zoomK, setZoomK] = createSignal(1);
  const [popup, setPopup] = createSignal<MapPopup | null>(null);
  const breathId = `map-breath-${createUniqueId()}`;

  let geo: MapGeometry = mapGeometry(FALLBACK_WIDTH, FALLBACK_HEIGHT);
  let path: GeoPath | null = null;
  let countryPaths: string[] = [];
  let features: CountryFeature[] = [];
  let behavior: ZoomBehavior<SVGSVGElement, unknown> | null = null;
  let frame: number | undefined;
  let rebuild: ReturnType<typeof setTimeout> | undefined;
  let removed = false;

  const clusters = createMemo(() => (ready() ? clusterServers(servers(), geo.project) : []));

  function fitMapToSize(w: number, h: number, initial: boolean) {
    geo = mapGeometry(w, h);
    const projection = geoEquirectangular()
      .scale(geo.width / (2 * Math.PI))
      .translate([geo.width / 2, geo.height / 2]);
    path = geoPath(projection);
    countryPaths = features.map((f) => path!(f) ?? "");
    countryGroups = [];
    if (!behavior) return;
    behavior.translateExtent([
      [-Infinity, 0],
      [Infinity, geo.height],
    ]);
    if (initial) {
      const t = initialTransform(geo, w, h);
      behavior.transform(select(surface), zoomIdentity.translate(t.x, t.y).scale(t.k));
    }
  }

  function onZoom(event: D3ZoomEvent<SVGSVGElement, unknown>) {
    let t: Transform = { x: event.transform.x, y: event.transform.y, k: event.transform.k };
    const wrapped = wrapTransform(t, geo.width);
    if (wrapped) {
      t = wrapped;
      // The library keeps its state on the element; writing it there makes
      // the next gesture continue from the wrapped position without a second
      // zoom event.
      (surface as unknown as { __zoom: unknown }).__zoom = zoomIdentity.translate(t.x, t.y).scale(t.k);
    }
    layer.setAttribute("transform", `translate(${t.x},${t.y}) scale(${t.k})`);
    setZoomK(t.k);
  }

  function markerPosition(marker: Element, cluster: MarkerCluster): { x: number; y: number } {
    const matrix = (marker as SVGGraphicsElement).getScreenCTM();
    const box = container.getBoundingClientRect();
    if (!matrix) return { x: cluster.x, y: cluster.y };
    const point = surface.createSVGPoint();
    point.x = cluster.x;
    point.y = cluster.y;
    const onScreen = point.matrixTransform(matrix);
    return { x: onScreen.x - box.left, y: onScreen.y - box.top };
  }

  function onMarkerClick(event: MouseEvent) {
    const marker = (event.target as Element | null)?.closest?.(".server-marker");
    if (!marker) return;
    const cluster = clusters()[Number(marker.getAttribute("data-cluster"))];
    if (!cluster) return;
    event.stopPropagation();
    const { x, y } = markerPosition(marker, cluster);
    if (cluster.servers.length === 1) setPopup({ kind: "server", x, y, server: cluster.servers[0] });
    else setPopup({ kind: "cluster", x, y, cluster });
  }

  // The countries of each copy: built once per map size and moved into each
  // redraw's copy, since only their stroke width follows the zoom.
  let countryGroups: SVGGElement[] = [];

  // Each marker colour has one breathing paint that every glow of that
  // colour fills with: one animation a colour instead of one a marker, which
  // would restyle every glow at every frame. A paint of one stop fills like
  // the colour at the stop's opacity.
  let defs!: SVGDefsElement;
  const breathPaints = new Map<string, string>();
  function breathPaint(color: string): string {
    let paint = breathPaints.get(color);
    if (!paint) {
      const id = `${breathId}-${breathPaints.size}`;
      const gradient = el("linearGradient", { id }, defs);
      el("stop", { class: "breath-stop", offset: 0, "stop-color": color }, gradient);
      paint = `url(#${id})`;
      breathPaints.set(color, paint);
    }
    return paint;
  }

  function countriesFor(index: number, k: number): SVGGElement {
    if (countryGroups.length === 0) {
      const first = el("g", { class: "countries" }) as SVGGElement;
      for (const d of countryPaths) {
        el(
          "path",
          { class: "country", d, fill: "var(--color-surface)", stroke: "var(--color-border)", "vector-effect": "non-scaling-stroke" },
          first,
        );
      }
      countryGroups = [first, first.cloneNode(true) as SVGGElement, first.cloneNode(true) as SVGGElement];
    }
    const group = countryGroups[index];
    group.setAttribute("stroke-width", String(0.5 / k));
    return group;
  }

  // The route and the user's marker of one copy: a handful of elements,
  // built afresh at every redraw.
  function drawRouteAndUser(parent: Element, k: number) {
    drawRoute(parent, k);
    drawUser(parent, k);
  }

  function drawRoute(parent: Element, k: number) {
    const info = connectionInfo();
    const user = userLocation();
    if (!isConnected() || !info || !user || !path) return;
    const hops = routeHops(info, servers(), user);
    const multiHop = info.entry_server?.id !== info.exit_server?.id;
    for (let i = 1; i < hops.length; i++) {
      const from = hops[i - 1];
      const to = hops[i];
      const d = path({ type: "LineString", coordinates: [[from.lng, from.lat], [to.lng, to.lat]] }) ?? "";
      el(
        "path",
        {
          class: "connection-arc",
          d,
          fill: "none",
          stroke: to.color,
          "stroke-width": 1.8 / k,
          "stroke-dasharray": `${5 / k} ${3 / k}`,
          color: to.color,
        },
        parent,
      );
    }
    for (const hop of hops) {
      if (hop.label === "YOU") continue;
      const [x, y] = geo.project(hop.lng, hop.lat);
      const node = el("g", { class: "hop-node" }, parent);
      el("circle", { cx: x, cy: y, r: 6 / k, fill: hop.color, opacity: 0.12 }, node);
      el("circle", { cx: x, cy: y, r: 4 / k, fill: "none", stroke: hop.color, "stroke-width": 0.8 / k, opacity: 0.6 }, node);
      if (multiHop) {
        const label = el(
          "text",
          {
            x,
            y: y - 8 / k,
            "text-anchor": "middle",
            "font-family": "var(--font-mono)",
            "font-size": 5 / k,
            "font-weight": 700,
            "letter-spacing": "0.15em",
            fill: hop.color,
            opacity: zoomK() >= 1.3 ? 0.7 : 0,
          },
          node,
        );
        label.textContent = hop.label;
      }
    }
  }

  function drawUser(parent: Element, k: number) {
    const user = userLocation();
    if (!user) return;
    const [x, y] = geo.project(user.longitude, user.latitude);
    const accent = "var(--color-accent)";
    const group = el("g", { class: "user-marker" }, parent);
    // The ripples' radius is animated in map units, so they stay in map
    // units; the rest is drawn in screen pixels like a server marker.
    for (const cls of ["user-pulse-a", "user-pulse-b"]) {
      el("circle", { class: cls, cx: x, cy: y, r: 4 / k, fill: "none", stroke: accent, "stroke-width": 0.8 / k }, group);
    }
    const body = el("g", { transform: `translate(${x},${y}) scale(${1 / k})` }, group);
    el("circle", { r: 8, fill: accent, opacity: 0.06 }, body);
    el("circle", { r: 5.5, fill: "none", stroke: accent, "stroke-width": 1.2, opacity: 0.5 }, body);
    el("circle", { class: "user-dot", r: 3, fill: accent, color: accent }, body);
    el("circle", { r: 1, fill: "#fff", opacity: 0.8 }, body);
  }

  // The markers are kept from one redraw to the next. Each is drawn in
  // screen pixels around its point inside a body scaled by 1/k, so a zoom
  // only rewrites one transform per marker (and the label fade): no size,
  // no font size and no text layout changes. A marker is made again only
  // when what it shows changes: its servers, its colour, its rings.
  interface MarkerNodes {
    body: SVGGElement;
    label: SVGElement;
    pulse: SVGElement | null;
  }
  interface DrawnMarker {
    look: string;
    copies: MarkerNodes[];
  }
  let markerLayers: SVGGElement[] = [];
  let routeLayers: SVGGElement[] = [];
  let drawnMarkers: DrawnMarker[] = [];
  let drawnClusters: MarkerCluster[] | null = null;
  let drawnCountries: SVGGElement | null = null;
  let drawnOpacity = NaN;

  const bodyTransform = (cluster: MarkerCluster, k: number) => `translate(${cluster.x},${cluster.y}) scale(${1 / k})`;

  function drawMarker(
    parent: Element,
    cluster: MarkerCluster,
    index: number,
    color: string,
    holdsSelected: boolean,
    holdsConnected: boolean,
    k: number,
    opacity: number,
    before: Node | null,
  ): MarkerNodes {
    const single = cluster.servers.length === 1;
    const group = el("g", { class: "server-marker", "data-cluster": index, "data-color": color });
    let pulse: SVGElement | null = null;
    if (holdsConnected) {
      // Its radius is animated in map units: it stays outside the body.
      pulse = el(
        "circle",
        { class: "connected-pulse", cx: cluster.x, cy: cluster.y, r: 8 / k, fill: "none", stroke: "#3b82f6", "stroke-width": 1.2 / k },
        group,
      );
    }
    const body = el("g", { class: "marker-body", transform: bodyTransform(cluster, k) }, group) as SVGGElement;
    el("circle", { class: "server-glow", r: single ? 8 : 10, fill: breathPaint(color) }, body);
    el(
      "circle",
      {
        class: "selection-ring",
        r: holdsSelected ? 9 : 0,
        fill: "none",
        stroke: "#3b82f6",
        "stroke-width": 1,
        "stroke-dasharray": "2.5 1.5",
        opacity: 0.7,
      },
      body,
    );
    el("circle", { r: single ? 5 : 6, fill: "none", stroke: color, "stroke-width": 0.8, opacity: 0.45 }, body);
    el(
      "circle",
      { class: "marker-core", r: single ? 3 : 4, fill: color, stroke: "rgba(0,0,0,0.3)", "stroke-width": 0.5, color },
      body,
    );
    el("circle", { r: single ? 1 : 1.5, fill: "#fff", opacity: 0.3 }, body);
    el("circle", { class: "marker-hit", r: 14, fill: "transparent" }, body);
    const first = cluster.servers[0];
    const label = el(
      "text",
      {
        class: "marker-label",
        y: single ? 9 : 10,
        "text-anchor": "middle",
        "dominant-baseline": "hanging",
        "font-family": "var(--font-mono)",
        "font-size": 6,
        "font-weight": 700,
        "letter-spacing": "0.08em",
        fill: "var(--color-text-dim)",
        opacity,
      },
      body,
    );
    label.textContent = single ? first.city : `${first.city} +${cluster.servers.length - 1}`;
    if (!single) {
      const count = el(
        "text",
        {
          class: "marker-count",
          y: 0.5,
          "text-anchor": "middle",
          "dominant-baseline": "central",
          "font-family": "var(--font-mono)",
          "font-size": 6,
          "font-weight": 700,
          fill: "#fff",
        },
        body,
      );
      count.textContent = String(cluster.servers.length);
    }
    parent.insertBefore(group, before);
    return { body, label, pulse };
  }

  // Brings the markers of every copy up to date: kept ones get the new
  // zoom, changed ones are made again in their place, in list order.
  function updateMarkers(k: number) {
    const list = clusters();
    const selected = selectedServerId();
    const connected = connectedIds(isConnected(), connectionInfo());
    const opacity = labelOpacity(k);
    if (list !== drawnClusters) {
      for (const layer of markerLayers) layer.replaceChildren();
      drawnMarkers = [];
      drawnClusters = list;
    }
    const fadeChanged = opacity !== drawnOpacity;
    // Labels faded out entirely are also taken out of the layout: they
    // draw nothing either way, and a zoom then lays out no text for them.
    if (fadeChanged && (opacity === 0) !== (drawnOpacity === 0)) {
      for (const group of markerLayers) group.classList.toggle("labels-faded", opacity === 0);
    }
    drawnOpacity = opacity;
    list.forEach((cluster, index) => {
      const color = clusterColor(cluster, selected, connected);
      const holdsSelected = cluster.servers.some((s) => s.id === selected);
      const holdsConnected = cluster.servers.some((s) => connected.has(s.id));
      const look = `${color}|${holdsSelected}|${holdsConnected}`;
      const drawn = drawnMarkers[index];
      if (drawn && drawn.look === look) {
        const transform = bodyTransform(cluster, k);
        for (const nodes of drawn.copies) {
          nodes.body.setAttribute("transform", transform);
          if (fadeChanged) nodes.label.setAttribute("opacity", String(opacity));
          if (nodes.pulse) {
            nodes.pulse.setAttribute("r", String(8 / k));
            nodes.pulse.setAttribute("stroke-width", String(1.2 / k));
          }
        }
        return;
      }
      const copies = markerLayers.map((layer) => {
        const old = drawn?.copies.length ? (layer.children[index] ?? null) : null;
        const nodes = drawMarker(layer, cluster, index, color, holdsSelected, holdsConnected, k, opacity, old);
        old?.remove();
        return nodes;
      });
      drawnMarkers[index] = { look, copies };
    });
  }

  // Builds the copies' groups: on the first redraw and after a new size.
  function buildCopies(k: number) {
    for (const old of Array.from(layer.querySelectorAll(":scope > .world-instance"))) old.remove();
    const offsets = isMobile ? [0] : [-geo.width, 0, geo.width];
    const fragment = document.createDocumentFragment();
    markerLayers = [];
    routeLayers = [];
    offsets.forEach((offset, index) => {
      const copy = el("g", { class: `world-instance instance-${index}`, transform: `translate(${offset},0)` });
      copy.appendChild(countriesFor(index, k));
      const overlay = el("g", { class: "map-overlay" }, copy);
      routeLayers.push(el("g", { class: "map-route" }, overlay) as SVGGElement);
      markerLayers.push(el("g", { class: "map-markers" }, overlay) as SVGGElement);
      fragment.appendChild(copy);
    });
    layer.appendChild(fragment);
    drawnCountries = countryGroups[0] ?? null;
    drawnClusters = null;
    drawnMarkers = [];
    drawnOpacity = NaN;
  }

  function redraw() {
    frame = undefined;
    if (!ready() || removed) return;
    const started = performance.now();
    const k = zoomK();
    if (countryGroups.length === 0 || countryGroups[0] !== drawnCountries) buildCopies(k);
    else countryGroups.forEach((_, index) => countriesFor(index, k));
    routeLayers.forEach((group) => {
      group.replaceChildren();
      drawRouteAndUser(group, k);
    });
    updateMarkers(k);
    // The redraw's time, read by the map benchmark.
    try {
      performance.measure("map-redraw", { start: started, end: performance.now() });
    } catch {
      // A web view without timing marks draws the same.
    }
  }

  function scheduleRedraw() {
    if (frame !== undefined) cancelAnimationFrame(frame);
    frame = requestAnimationFrame(redraw);
  }

  createEffect(
    on([clusters, zoomK, isConnected, connectionInfo, userLocation, selectedServerId, ready], () => {
      if (ready()) scheduleRedraw();
    }),
  );

  onMount(() => {
    for (const color of MARKER_COLORS) breathPaint(color);
    let observer: ResizeObserver | undefined;
    onCleanup(() => {
      removed = true;
      observer?.disconnect();
      if (frame !== undefined) cancelAnimationFrame(frame);
      if (rebuild !== undefined) clearTimeout(rebuild);
      if (behavior) select(surface).on(".zoom", null);
    });
    void loadWorldFeatures().then((loaded) => {
      if (removed) return;
      features = loaded;
      const w = container.clientWidth || FALLBACK_WIDTH;
      const h = container.clientHeight || FALLBACK_HEIGHT;
      behavior = zoom<SVGSVGElement, unknown>()
        .scaleExtent([MIN_ZOOM, MAX_ZOOM])
        .clickDistance(CLICK_DISTANCE_PX)
        .filter((event: Event) => {
          const e = event as MouseEvent;
          if (e.type === "wheel") return !e.buttons;
          const target = e.target as Element | null;
          if (target?.closest?.(".server-marker")) return false;
          return !e.ctrlKey && !e.button;
        })
        .on("zoom", onZoom);
      select(surface).call(behavior);
      fitMapToSize(w, h, true);
      setReady(true);
      let last = { w, h };
      observer = new ResizeObserver((entries) => {
        const box = entries[entries.length - 1]?.contentRect;
        if (!box || box.width <= 0 || box.height <= 0) return;
        if (box.width === last.w && box.height === last.h) return;
        last = { w: box.width, h: box.height };
        fitMapToSize(box.width, box.height, false);
        setReady(false);
        if (rebuild !== undefined) clearTimeout(rebuild);
        rebuild = setTimeout(() => {
          rebuild = undefined;
          if (!removed) setReady(true);
        }, REBUILD_DELAY_MS);
      });
      observer.observe(container);
    });
  });

  const closePopup = () => setPopup(null);

  return (
    <div class="server-map" ref={container} data-testid="server-map" data-ready={ready() ? "true" : "false"}>
      <svg ref={surface} onClick={onMarkerClick} role="img" aria-label="World map of servers">
        <defs ref={defs} />
        <g class="map-layer" ref={layer} />
      </svg>
      <Show when={popup()}>
        {(open) => (
          <div class="map-popup-layer" data-testid="map-popup-layer" onClick={closePopup}>
            <Show
              when={open().kind === "cluster" ? (open() as Extract<MapPopup, { kind: "cluster" }>) : null}
              fallback={
                <ServerPopup
                  state={open() as Extract<MapPopup, { kind: "server" }>}
                  containerWidth={container.clientWidth}
                  onClose={closePopup}
                />
              }
            >
              {(cluster) => (
                <ClusterPopup
                  state={cluster()}
                  onPick={(server) => setPopup({ kind: "server", x: cluster().x, y: cluster().y, server })}
                />
              )}
            </Show>
          </div>
        )}
      </Show>
    </div>
  );
}
