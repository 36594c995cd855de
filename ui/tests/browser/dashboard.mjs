// Browser tests of the dashboard, the world map and the server browser,
// against the scripted core of harness.mjs. run.mjs runs them with its own.
import assert from "node:assert/strict";
import { Deferred, FakeCorePage, READY_MS } from "./harness.mjs";
import { NO_UPDATE, USER, preferences } from "./records.mjs";

const PREFS = preferences({ theme: "dark" });

let serial = 0;
export function relay(city, fields = {}) {
  serial++;
  const id = `00000000-0000-4000-8000-${String(serial).padStart(12, "0")}`;
  return {
    id,
    hostname: `${city.toLowerCase().replace(/\s+/g, "")}1.relay.example`,
    region: "Europe",
    city,
    country_code: "DE",
    public_ip: `192.0.2.${serial % 250}`,
    wireguard_port: 51820,
    quic_port: 443,
    current_clients: 10,
    max_clients: 100,
    status: "online",
    latitude: 0,
    longitude: 0,
    ...fields,
  };
}

// Frankfurt and Offenbach are a few km apart: one marker at any map size.
const FRA = relay("Frankfurt", { latitude: 50.11, longitude: 8.68, current_clients: 20 });
const OFF = relay("Offenbach", { latitude: 50.1, longitude: 8.76, current_clients: 95 });
const NYC = relay("New York", {
  region: "North America",
  country_code: "US",
  latitude: 40.71,
  longitude: -74.0,
  current_clients: 60,
});
const REY = relay("Reykjavik", { region: "", country_code: "IS", latitude: 64.15, longitude: -21.94, max_clients: 0 });
const SYD = relay("Sydney", { region: "Oceania", country_code: "AU", latitude: -33.87, longitude: 151.21 });
export const SERVERS = [FRA, OFF, NYC, REY, SYD];

export const dashboardAnswers = (extra = {}) => ({
  get_auth_state: USER,
  load_preferences: PREFS,
  check_for_updates: NO_UPDATE,
  fetch_servers: SERVERS,
  get_user_location: { latitude: 52.52, longitude: 13.4, city: "Berlin", country_code: "DE" },
  ping_servers: [
    { server_id: FRA.id, latency_ms: 23 },
    { server_id: NYC.id, latency_ms: 95 },
  ],
  load_favorites: [],
  save_favorites: null,
  get_connection_status: { state: "disconnected", stats: null },
  get_bonding_status: [],
  ...extra,
});

const settle = (page, ms = 50) => page.evaluate((ms) => new Promise((r) => setTimeout(r, ms)), ms);
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// The dashboard with its map drawn; `viaServers` opens the server browser
// first, so the latencies it fetches are in the store.
async function openMap(browser, origin, { viaServers = false, ...options } = {}) {
  const fake = await FakeCorePage.open(browser, origin, {
    width: 1280,
    height: 800,
    ...(viaServers ? { path: "/servers" } : {}),
    ...options,
  });
  if (viaServers) {
    await fake.nextCall("ping_servers");
    await fake.page.getByTestId("row-latency").first().waitFor();
    await fake.page.getByTestId("sidebar").getByRole("button", { name: "Dashboard" }).click();
  }
  await fake.page.locator('[data-testid="server-map"][data-ready="true"]').waitFor();
  await fake.page.waitForFunction(() => document.querySelectorAll(".instance-1 .server-marker").length > 0);
  return fake;
}

// The layer's transform as {x, y, k}.
const layerTransform = (page) =>
  page.evaluate(() => {
    const t = document.querySelector(".map-layer").getAttribute("transform") ?? "";
    const m = /translate\(([-\d.e]+),([-\d.e]+)\) scale\(([-\d.e]+)\)/.exec(t);
    return m ? { x: Number(m[1]), y: Number(m[2]), k: Number(m[3]) } : null;
  });

const mapBox = (page) => page.getByTestId("server-map").boundingBox();

// The screen point of the marker (in the middle copy) that starts with `city`.
async function markerPoint(page, city) {
  return page.evaluate((city) => {
    const markers = [...document.querySelectorAll(".instance-1 .server-marker")];
    const marker = markers.find((m) => m.querySelector(".marker-label").textContent.startsWith(city));
    if (!marker) return null;
    const box = marker.querySelector(".marker-core").getBoundingClientRect();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  }, city);
}

async function buttonState(page) {
  const button = page.getByTestId("connect-button");
  return {
    state: await button.getAttribute("data-state"),
    label: await page.getByTestId("connect-status").innerText(),
    ariaLabel: await button.getAttribute("aria-label"),
    pressed: await button.getAttribute("aria-pressed"),
    busy: await button.getAttribute("aria-busy"),
    disabled: await button.isDisabled(),
  };
}

export const scenarios = {
  async "dashboard: the connect button in every state, errors as received"(browser, origin) {
    let connectAnswer = { error: "Session expired" };
    const fake = await FakeCorePage.open(browser, origin, {
      width: 1280,
      height: 800,
      answers: dashboardAnswers({ connect: () => connectAnswer, disconnect: { error: "Tunnel teardown failed" } }),
    });
    const page = fake.page;
    await page.getByTestId("connect-button").waitFor();
    await fake.nextCall("fetch_servers");

    const table = [
      ["disconnected", "DISCONNECTED", "Connect to VPN", "false", "false", false],
      ["connecting", "CONNECTING...", "Connect to VPN", "false", "true", false],
      ["connected", "CONNECTED", "Disconnect from VPN", "true", "false", false],
      ["disconnecting", "DISCONNECTING...", "Connect to VPN", "false", "true", true],
      // The server does not answer: the tunnel is up, and a press takes it down.
      ["reconnecting", "RECONNECTING...", "Disconnect from VPN", "true", "false", false],
      [{ error: { message: "Handshake timed out" } }, "ERROR", "Connect to VPN", "false", "false", false],
    ];
    for (const [state, label, ariaLabel, pressed, busy, disabled] of table) {
      await fake.emit("connection-state-changed", state);
      await settle(page, 20);
      const expectedKey = typeof state === "string" ? state : "error";
      assert.deepEqual(await buttonState(page), { state: expectedKey, label, ariaLabel, pressed, busy, disabled },
        `state ${JSON.stringify(state)}`);
    }
    assert.equal(await page.getByTestId("connect-status").getAttribute("aria-live"), "polite");
    // The error state's label is red.
    assert.equal(await page.getByTestId("connect-status").evaluate((e) => getComputedStyle(e).color), "rgb(239, 68, 68)");

    // A press in the error state connects again; no server chosen: no id.
    await page.getByTestId("connect-button").click();
    assert.deepEqual((await fake.nextCall("connect")).args, { entryServerId: null, exitServerId: null });
    await page.getByRole("alert").waitFor();
    assert.equal(await page.getByTestId("connect-error-text").innerText(), "Session expired");
    assert.equal(await page.getByRole("alert").getByText("Connection Error").count(), 1);
    // The close button empties it without pressing the button beneath.
    await page.getByLabel("Close error").click();
    await page.getByRole("alert").waitFor({ state: "detached" });

    // A failed press followed by a good one: the second press clears the pop-up at once.
    await page.getByTestId("connect-button").click();
    await page.getByRole("alert").waitFor();
    const pending = new Deferred();
    connectAnswer = pending.promise;
    await page.getByTestId("connect-button").click();
    await page.getByRole("alert").waitFor({ state: "detached" });
    pending.resolve(null);
    await settle(page);
    assert.equal(await page.getByRole("alert").count(), 0);

    // A press while connecting does nothing; while reconnecting it disconnects.
    await fake.emit("connection-state-changed", "connecting");
    const before = fake.commands().length;
    await page.getByTestId("connect-button").click();
    await settle(page);
    assert.equal(fake.commands().slice(before).filter((c) => c === "connect" || c === "disconnect").length, 0);
    await fake.emit("connection-state-changed", "reconnecting");
    await page.getByTestId("connect-button").click();
    await fake.nextCall("disconnect");
    await page.getByRole("alert").waitFor();
    await page.getByLabel("Close error").click();
    await page.getByRole("alert").waitFor({ state: "detached" });

    // Connected: a press disconnects; its failure shows its own text.
    await fake.emit("connection-state-changed", "connected");
    await page.getByTestId("connect-button").click();
    await fake.nextCall("disconnect");
    await page.getByRole("alert").waitFor();
    assert.equal(await page.getByTestId("connect-error-text").innerText(), "Tunnel teardown failed");
    await fake.emit("connection-state-changed", "disconnecting");
    await settle(page, 20);
    assert.equal(await page.getByTestId("connect-button").isDisabled(), true);
    await fake.close();
  },

  async "dashboard: the location text follows the chosen server and connect sends its id"(browser, origin) {
    let list = SERVERS;
    const fake = await openMap(browser, origin, { answers: dashboardAnswers({ connect: null, fetch_servers: () => list }) });
    const page = fake.page;
    assert.equal(await page.getByTestId("location-text").innerText(), "Auto (Best Server)");
    // Choose New York on the map.
    const point = await markerPoint(page, "New York");
    await page.mouse.click(point.x, point.y);
    await page.getByTestId("server-popup").waitFor();
    await page.getByTestId("popup-select").click();
    await page.getByTestId("server-popup").waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("location-text").innerText(), "New York, US");
    await page.getByTestId("connect-button").click();
    assert.deepEqual((await fake.nextCall("connect")).args, { entryServerId: NYC.id, exitServerId: null });

    // The chosen server leaves the list: the text falls back, but its id is still sent.
    list = SERVERS.filter((s) => s !== NYC);
    const sidebar = page.getByTestId("sidebar");
    await sidebar.getByRole("button", { name: "Preferences" }).click();
    await sidebar.getByRole("button", { name: "Dashboard" }).click();
    await page.waitForFunction(() =>
      document.querySelector('[data-testid="location-text"]')?.textContent === "Auto (Best Server)");
    await page.getByTestId("connect-button").click();
    assert.deepEqual((await fake.nextCall("connect")).args, { entryServerId: NYC.id, exitServerId: null });
    await fake.close();
  },

  async "dashboard: bonding channels while a bonded connection runs"(browser, origin) {
    const channels = [
      { id: 1, name: "eth0", interface_type: "Ethernet", state: "Active", rtt_ms: 12, throughput_kbps: 5400, loss_pct: 0, enabled: true },
      { id: 2, name: "wlan0", interface_type: "WiFi", state: "degraded", rtt_ms: 48, throughput_kbps: 900, loss_pct: 2.25, enabled: false },
      { id: 3, name: "usb0", interface_type: "Modem", state: "Weird", rtt_ms: 0, throughput_kbps: 0, loss_pct: 0, enabled: true },
    ];
    let reported = [];
    // The core's state follows the events this test sends.
    let core = "disconnected";
    const fake = await FakeCorePage.open(browser, origin, {
      width: 1280,
      height: 800,
      answers: dashboardAnswers({
        load_preferences: { ...PREFS, bonding_mode: "Speed" },
        get_connection_status: () =>
          core === "connected" ? { state: core, stats: { bytes_rx: 0, bytes_tx: 0 } } : { state: core, stats: null },
        get_bonding_status: () => reported,
        toggle_channel_enabled: { error: "No such channel" },
      }),
    });
    const page = fake.page;
    await page.getByTestId("connect-button").waitFor();
    assert.equal(await page.getByTestId("bonding-stats").count(), 0, "no list while disconnected");
    core = "connected";
    await fake.emit("connection-state-changed", "connected");
    await page.getByText("Bonding Disabled").waitFor({ timeout: READY_MS });
    reported = channels;
    await page.locator(".bonding-channel").nth(2).waitFor({ timeout: READY_MS });
    const rows = await page.locator(".bonding-channel").evaluateAll((rows) =>
      rows.map((r) => ({
        text: r.innerText.replace(/\s+/g, " ").trim(),
        dimmed: r.classList.contains("channel-disabled"),
        state: getComputedStyle(r.querySelector(".bonding-state")).color,
        switch: [r.querySelector("[role=switch]").getAttribute("aria-checked"), r.querySelector("[role=switch]").getAttribute("aria-label"),
          r.querySelector("[role=switch]").className],
      })),
    );
    assert.deepEqual(rows, [
      { text: "🔌 eth0 ACTIVE 12ms · 5400 kbps · 0.0% loss", dimmed: false, state: "rgb(59, 130, 246)",
        switch: ["true", "Disable eth0 interface", "bonding-toggle toggle-on"] },
      { text: "📶 wlan0 DEGRADED 48ms · 900 kbps · 2.3% loss", dimmed: true, state: "rgb(245, 158, 11)",
        switch: ["false", "Enable wlan0 interface", "bonding-toggle toggle-off"] },
      { text: "🌐 usb0 WEIRD 0ms · 0 kbps · 0.0% loss", dimmed: false, state: "rgba(255, 255, 255, 0.5)",
        switch: ["true", "Disable usb0 interface", "bonding-toggle toggle-on"] },
    ]);
    await page.getByLabel("Enable wlan0 interface").click();
    assert.deepEqual((await fake.nextCall("toggle_channel_enabled")).args, { channelId: 2, enabled: true });
    await settle(page);
    // Nothing changes locally, and a refusal shows nothing.
    assert.equal(await page.getByLabel("Enable wlan0 interface").getAttribute("aria-checked"), "false");
    assert.equal(await page.getByRole("alert").count(), 0);
    // With the bonding mode "None" there is no list.
    await fake.emit("connection-state-changed", "disconnected");
    await page.getByTestId("bonding-stats").waitFor({ state: "detached" });
    await fake.close();
  },

  async "dashboard: leaving and re-entering 100 times leaves one refresh timer"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, { clock: true, width: 1280, height: 800, answers: dashboardAnswers() });
    const page = fake.page;
    await page.getByTestId("home-view").waitFor();
    await fake.nextCall("fetch_servers");
    // The side bar's buttons, pressed in the page itself: 100 round trips.
    const visits = await page.evaluate(async () => {
      const button = (name) =>
        [...document.querySelectorAll('[data-testid="sidebar"] button')].find((b) => b.textContent.trim() === name || b.title === name);
      const until = async (test) => {
        for (let i = 0; i < 10_000 && !test(); i++) await new Promise((r) => queueMicrotask(r));
        if (!test()) throw new Error("the view did not change");
      };
      const home = () => document.querySelector('[data-testid="home-view"]');
      let entered = 0;
      for (let i = 0; i < 100; i++) {
        button("Preferences").click();
        await until(() => !home());
        button("Dashboard").click();
        await until(() => !!home());
        entered++;
      }
      return entered;
    });
    assert.equal(visits, 100);
    await settle(page);
    // The location is asked for once per page life: it was found on the first visit.
    assert.equal(fake.commands().filter((c) => c === "get_user_location").length, 1);
    const count = () => fake.commands().filter((c) => c === "fetch_servers").length;
    const before = count();
    assert.equal(before, 101, "one fetch per visit");
    await page.clock.runFor(30_000);
    await settle(page);
    assert.equal(count() - before, 1, "one periodic fetch per 30 s");
    // And the monitor of only the shown dashboard polls: one status read a tick while connected.
    await fake.emit("connection-state-changed", "connected");
    const polls = () => fake.commands().filter((c) => c === "get_connection_status").length;
    // A tick's status read reaches the scripted core a moment after the
    // tick (the page awaits its probe first, then the bridge): each window's
    // read is waited for, well within the next tick, before counting.
    const arrived = async (count) => {
      for (let i = 0; i < 30 && polls() < count; i++) await settle(page);
      await settle(page, 100);
    };
    const start = polls();
    await page.clock.runFor(3_000);
    await arrived(start + 1);
    const p0 = polls();
    await page.clock.runFor(3_000);
    await arrived(p0 + 1);
    assert.equal(polls() - p0, 1, "one monitor");
    await fake.close();
  },

  async "map: wheel zoom between 1 and 8, drag pans, Ctrl and middle drags do not, east wraps to west"(browser, origin) {
    const fake = await openMap(browser, origin, { answers: dashboardAnswers() });
    const page = fake.page;
    const box = await mapBox(page);
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    assert.equal(await page.locator(".world-instance").count(), 3);
    assert.deepEqual(
      await page.locator(".world-instance").evaluateAll((g) => g.map((e) => e.getAttribute("class"))),
      ["world-instance instance-0", "world-instance instance-1", "world-instance instance-2"],
    );
    const start = await layerTransform(page);
    assert.equal(start.k, 1);

    // Wheel in, far past the limit.
    await page.mouse.move(cx, cy);
    for (let i = 0; i < 12; i++) await page.mouse.wheel(0, -400);
    await page.waitForFunction(() => /scale\(8\)/.test(document.querySelector(".map-layer").getAttribute("transform")));
    // Markers keep their screen size: a single marker's core is 6 px across, a group's 8.
    await frames(page);
    const core = await page.locator(".instance-1 .server-marker .marker-core").first().evaluate((c) => c.getBoundingClientRect().width);
    assert.ok(Math.abs(core - 6) < 0.01 || Math.abs(core - 8) < 0.01, `core width ${core} px`);
    // Labels are shown at 0.8 from zoom 3.
    assert.equal(await page.locator(".instance-1 .marker-label").first().getAttribute("opacity"), "0.8");
    // And back out, past the lower limit.
    for (let i = 0; i < 16; i++) await page.mouse.wheel(0, 400);
    await page.waitForFunction(() => /scale\(1\)$/.test(document.querySelector(".map-layer").getAttribute("transform")));
    await frames(page);
    assert.equal(await page.locator(".instance-1 .marker-label").first().getAttribute("opacity"), "0");

    // A drag with the primary button pans.
    const before = await layerTransform(page);
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx - 100, cy + 10, { steps: 5 });
    await page.mouse.up();
    const dragged = await layerTransform(page);
    assert.ok(Math.abs(dragged.x - (before.x - 100)) < 1, `dragged x ${dragged.x} from ${before.x}`);

    // Ctrl-drag and a middle-button drag do nothing.
    await page.keyboard.down("Control");
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 150, cy, { steps: 5 });
    await page.mouse.up();
    await page.keyboard.up("Control");
    await page.mouse.move(cx, cy);
    await page.mouse.down({ button: "middle" });
    await page.mouse.move(cx + 150, cy, { steps: 5 });
    await page.mouse.up({ button: "middle" });
    assert.deepEqual(await layerTransform(page), dragged);

    // Panning east past the end: x stays within [-W, 0] and the view is covered.
    const W = await page.evaluate(() => document.querySelector(".instance-2").transform.baseVal[0].matrix.e);
    for (let i = 0; i < 8; i++) {
      await page.mouse.move(box.x + 40, cy);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width - 40, cy, { steps: 4 });
      await page.mouse.up();
      const t = await layerTransform(page);
      assert.ok(t.x <= 0 && t.x >= -W, `x ${t.x} outside [-${W}, 0]`);
    }
    // The drag continues from the wrapped state: one more pan moves by its length.
    const wrapped = await layerTransform(page);
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 30, cy, { steps: 3 });
    await page.mouse.up();
    const after = await layerTransform(page);
    const moved = ((after.x - wrapped.x) % W + W) % W;
    assert.ok(Math.abs(moved - 30) < 1, `moved ${moved}`);
    // Vertical pan limits: the map's top never comes below the view's top.
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx, cy + 600, { steps: 4 });
    await page.mouse.up();
    assert.ok((await layerTransform(page)).y <= 0.5);
    await fake.close();
  },

  async "map: a burst of changes redraws once in the next frame; a pan alone does not redraw"(browser, origin) {
    const fake = await openMap(browser, origin, { answers: dashboardAnswers() });
    const page = fake.page;
    await frames(page);
    const redraws = () => page.evaluate(() => performance.getEntriesByName("map-redraw").length);
    const first = await redraws();
    // A zoom step and a state change in the same task: one redraw.
    await page.evaluate(() => {
      const svg = document.querySelector('[data-testid="server-map"] svg');
      const box = svg.getBoundingClientRect();
      const wheel = (deltaY) =>
        svg.dispatchEvent(new WheelEvent("wheel", { deltaY, clientX: box.x + 200, clientY: box.y + 200, bubbles: true, cancelable: true }));
      wheel(-120);
      window.dispatchEvent(new CustomEvent("quorvel:event", { detail: { event: "connection-state-changed", payload: "connected" } }));
      wheel(-120);
    });
    await frames(page);
    assert.equal(await redraws(), first + 1);
    // Panning moves the layer without a redraw.
    const box = await mapBox(page);
    await page.mouse.move(box.x + 200, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x + 320, box.y + 220, { steps: 6 });
    await page.mouse.up();
    await frames(page);
    assert.equal(await redraws(), first + 1);
    await fake.close();
  },

  async "map: a new size regroups the markers and keeps the zoom"(browser, origin) {
    // 3° apart on the equator: about 10 px on a 1280 by 800 window's map, 20 px on a 2400 by 1400 one.
    const pair = [relay("Libreville", { latitude: 0, longitude: 9 }), relay("Kribi", { latitude: 0, longitude: 12 })];
    const fake = await openMap(browser, origin, { answers: dashboardAnswers({ fetch_servers: pair }) });
    const page = fake.page;
    const markers = () => page.locator(".instance-1 .server-marker").count();
    assert.equal(await markers(), 1);
    const box = await mapBox(page);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -200);
    await page.waitForFunction(() => !/scale\(1\)$/.test(document.querySelector(".map-layer").getAttribute("transform")));
    const zoomed = (await layerTransform(page)).k;
    await page.setViewportSize({ width: 2400, height: 1400 });
    await page.waitForFunction(() => document.querySelectorAll(".instance-1 .server-marker").length === 2);
    assert.equal((await layerTransform(page)).k, zoomed);
    await fake.close();
  },

  async "map: markers, clusters and their pop-ups"(browser, origin) {
    const fake = await openMap(browser, origin, { viaServers: true, answers: dashboardAnswers() });
    const page = fake.page;
    const labels = await page.locator(".instance-1 .marker-label").allTextContents();
    assert.deepEqual(labels, ["Frankfurt +1", "New York", "Reykjavik", "Sydney"]);
    assert.equal(await page.locator(".instance-1 .marker-count").allTextContents().then((t) => t.join()), "2");
    // The user's position is drawn.
    assert.equal(await page.locator(".instance-1 .user-marker").count(), 1);
    // Colours: the Frankfurt group's mean load is 0.575, New York 0.6, Reykjavik has no capacity.
    const colors = await page.locator(".instance-1 .server-marker").evaluateAll((m) => m.map((e) => e.getAttribute("data-color")));
    assert.deepEqual(colors, ["#f59e0b", "#f59e0b", "#10b981", "#10b981"]);

    // A group opens its list above the point; a row opens that server's card.
    const fra = await markerPoint(page, "Frankfurt");
    await page.mouse.click(fra.x, fra.y);
    await page.getByTestId("cluster-popup").waitFor();
    const list = page.getByTestId("cluster-popup");
    assert.deepEqual(await list.locator("button").allInnerTexts().then((t) => t.map((s) => s.replace(/\s+/g, " "))),
      ["Frankfurt 20%", "Offenbach 95%"]);
    const listBox = await list.boundingBox();
    assert.ok(Math.abs(listBox.y + listBox.height - (fra.y - 10)) < 2, "the list's bottom is 10 px above the point");
    await list.getByText("Offenbach").click();
    await page.getByTestId("server-popup").waitFor();
    assert.equal(await page.getByTestId("cluster-popup").count(), 0);
    assert.equal(await page.getByTestId("popup-city").innerText(), "OFFENBACH");
    assert.equal(await page.getByTestId("popup-latency").innerText(), "--");
    assert.equal(await page.getByTestId("popup-load").innerText(), "95%");
    assert.equal(await page.getByTestId("popup-load").evaluate((e) => getComputedStyle(e).color), "rgb(239, 68, 68)");
    // The layer over the map closes it.
    await page.mouse.click((await mapBox(page)).x + 5, (await mapBox(page)).y + 5);
    await page.getByTestId("server-popup").waitFor({ state: "detached" });

    // A single server opens its card; choosing it turns its marker blue with the dashed ring.
    const nyc = await markerPoint(page, "New York");
    await page.mouse.click(nyc.x, nyc.y);
    await page.getByTestId("server-popup").waitFor();
    assert.equal(await page.getByTestId("popup-latency").innerText(), "95ms");
    assert.equal(await page.getByTestId("popup-select").innerText(), "SELECT SERVER");
    await page.getByTestId("popup-select").click();
    await page.getByTestId("server-popup").waitFor({ state: "detached" });
    await page.waitForFunction(() => {
      const m = [...document.querySelectorAll(".instance-1 .server-marker")].find((e) =>
        e.querySelector(".marker-label").textContent === "New York");
      return m.getAttribute("data-color") === "#3b82f6" && Number(m.querySelector(".selection-ring").getAttribute("r")) === 9;
    });
    // Reopened, the card reads "Selected"; Close closes it.
    await page.mouse.click(nyc.x, nyc.y);
    assert.equal(await page.getByTestId("popup-select").innerText(), "SELECTED");
    await page.getByLabel("Close", { exact: true }).click();
    await page.getByTestId("server-popup").waitFor({ state: "detached" });

    // While connected the card's button is disabled.
    await fake.emit("connection-state-changed", "connected");
    await page.mouse.click(nyc.x, nyc.y);
    assert.equal(await page.getByTestId("popup-select").isDisabled(), true);
    await page.getByLabel("Close", { exact: true }).click();
    // A drag that starts on a marker does not pan.
    const before = await layerTransform(page);
    await page.mouse.move(nyc.x, nyc.y);
    await page.mouse.down();
    await page.mouse.move(nyc.x + 80, nyc.y, { steps: 4 });
    await page.mouse.up();
    assert.deepEqual(await layerTransform(page), before);
    await fake.close();
  },

  async "map: markers kept through zooms follow the zoom and the inputs in every copy"(browser, origin) {
    const fake = await openMap(browser, origin, { answers: dashboardAnswers() });
    const page = fake.page;
    // Per copy, in drawing order: label, colour, ring, label fade, the core's
    // centre in map units and its width on screen.
    const drawn = () =>
      page.evaluate(() => {
        const t = /translate\(([-\d.e]+),([-\d.e]+)\) scale\(([-\d.e]+)\)/.exec(document.querySelector(".map-layer").getAttribute("transform"));
        const [tx, ty, k] = [Number(t[1]), Number(t[2]), Number(t[3])];
        const host = document.querySelector('[data-testid="server-map"] svg').getBoundingClientRect();
        return [0, 1, 2].map((i) =>
          [...document.querySelectorAll(`.instance-${i} .server-marker`)].map((m) => {
            const box = m.querySelector(".marker-core").getBoundingClientRect();
            return {
              label: m.querySelector(".marker-label").textContent,
              color: m.getAttribute("data-color"),
              ring: Number(m.querySelector(".selection-ring").getAttribute("r")),
              fade: m.querySelector(".marker-label").getAttribute("opacity"),
              shown: getComputedStyle(m.querySelector(".marker-label")).display !== "none",
              x: (box.x + box.width / 2 - host.x - tx) / k,
              y: (box.y + box.height / 2 - host.y - ty) / k,
              width: box.width,
              k,
            };
          }),
        );
      });
    const start = await drawn();
    const W = await page.evaluate(() => document.querySelector(".instance-2").transform.baseVal[0].matrix.e);
    const check = (now, expect, what) => {
      for (let i = 0; i < 3; i++) {
        assert.deepEqual(now[i].map((m) => m.label), ["Frankfurt +1", "New York", "Reykjavik", "Sydney"], `${what}: copy ${i}`);
        now[i].forEach((m, j) => {
          const [color, ring] = expect(m.label);
          assert.equal(m.color, color, `${what}: ${m.label} colour in copy ${i}`);
          assert.equal(m.ring, ring, `${what}: ${m.label} ring in copy ${i}`);
          assert.equal(Number(m.fade), m.k < 1.8 ? 0 : m.k < 3 ? 0.3 + (m.k - 1.8) * 0.4 : 0.8, `${what}: ${m.label} fade`);
          assert.equal(m.shown, m.k >= 1.8, `${what}: ${m.label} shown at zoom ${m.k}`);
          assert.ok(Math.abs(m.width - (m.label.includes("+") ? 8 : 6)) < 0.01, `${what}: ${m.label} is ${m.width} px`);
          assert.ok(Math.abs(m.x - (start[1][j].x + (i - 1) * W)) < 0.5 / m.k, `${what}: ${m.label} x ${m.x} in copy ${i}`);
          assert.ok(Math.abs(m.y - start[1][j].y) < 0.5 / m.k, `${what}: ${m.label} y ${m.y} in copy ${i}`);
        });
      }
    };
    const loadColors = { "Frankfurt +1": "#f59e0b", "New York": "#f59e0b", Reykjavik: "#10b981", Sydney: "#10b981" };
    // Zoomed around New York, so it stays in view.
    const around = await markerPoint(page, "New York");
    await page.mouse.move(around.x, around.y);
    await page.mouse.wheel(0, -250);
    await page.waitForFunction(() => !/scale\(1\)$/.test(document.querySelector(".map-layer").getAttribute("transform")));
    await frames(page);
    check(await drawn(), (label) => [loadColors[label], 0], "zoomed in");

    // Chosen while zoomed: New York turns blue with its ring in every copy, in its place.
    const nyc = await markerPoint(page, "New York");
    await page.mouse.click(nyc.x, nyc.y);
    await page.getByTestId("popup-select").click();
    await page.getByTestId("server-popup").waitFor({ state: "detached" });
    await frames(page);
    const chosen = (label) => (label === "New York" ? ["#3b82f6", 9] : [loadColors[label], 0]);
    check(await drawn(), chosen, "chosen");
    // Every glow, the new one too, fills with the breathing paint of its marker's colour.
    const glows = await page.evaluate(() =>
      [...document.querySelectorAll(".server-marker")].map((m) => {
        const ref = /^url\(#(.+)\)$/.exec(m.querySelector(".server-glow").getAttribute("fill"));
        const stop = ref && document.getElementById(ref[1])?.querySelector("stop");
        return { color: m.getAttribute("data-color"), paint: stop?.getAttribute("stop-color"), breathes: stop?.getAnimations().length === 1 };
      }));
    assert.equal(glows.length, 12);
    for (const g of glows) assert.deepEqual(g, { color: g.color, paint: g.color, breathes: true });

    // Zoomed on, then back out past the fade: the new marker follows like the kept ones.
    await page.mouse.move(around.x, around.y);
    for (let i = 0; i < 6; i++) await page.mouse.wheel(0, -400);
    await page.waitForFunction(() => /scale\(8\)/.test(document.querySelector(".map-layer").getAttribute("transform")));
    await frames(page);
    check(await drawn(), chosen, "at zoom 8");
    for (let i = 0; i < 8; i++) await page.mouse.wheel(0, 400);
    await page.waitForFunction(() => /scale\(1\)$/.test(document.querySelector(".map-layer").getAttribute("transform")));
    await frames(page);
    check(await drawn(), chosen, "zoomed out");

    // Another choice puts New York back to its load colour.
    const fra = await markerPoint(page, "Frankfurt");
    await page.mouse.click(fra.x, fra.y);
    await page.getByTestId("cluster-popup").getByText("Offenbach").click();
    await page.getByTestId("popup-select").click();
    await page.getByTestId("server-popup").waitFor({ state: "detached" });
    await frames(page);
    check(await drawn(), (label) => (label === "Frankfurt +1" ? ["#3b82f6", 9] : [loadColors[label], 0]), "chosen again");
    await fake.close();
  },

  async "map: the card opens below a point at the top and keeps 8 px from the left edge"(browser, origin) {
    const north = relay("Longyearbyen", { latitude: 78.2, longitude: 15.6, country_code: "NO" });
    const west = relay("Honolulu", { latitude: -17.5, longitude: -149.6, country_code: "PF", region: "Oceania" });
    const fake = await openMap(browser, origin, { width: 900, height: 1000, answers: dashboardAnswers({ fetch_servers: [north, west] }) });
    const page = fake.page;
    const box = await mapBox(page);
    const top = await markerPoint(page, "Longyearbyen");
    await page.mouse.click(top.x, top.y);
    const card = page.getByTestId("server-popup");
    await card.waitFor();
    assert.equal(await card.getAttribute("data-placement"), "below");
    assert.ok(Math.abs((await card.boundingBox()).y - (top.y + 16)) < 2);
    await page.getByLabel("Close", { exact: true }).click();

    // Pan Honolulu near the map's left edge, then open its card.
    let point = await markerPoint(page, "Honolulu");
    const wanted = box.x + 60;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + (wanted - point.x), box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    // The library swallows the click that ends a drag until its next task.
    await settle(page, 100);
    point = await page.evaluate(() => {
      const cores = [...document.querySelectorAll(".server-marker")].filter((m) =>
        m.querySelector(".marker-label").textContent === "Honolulu").map((m) => m.querySelector(".marker-core").getBoundingClientRect());
      const host = document.querySelector('[data-testid="server-map"]').getBoundingClientRect();
      const inside = cores.find((b) => b.x > host.x && b.x < host.x + host.width);
      return { x: inside.x + inside.width / 2, y: inside.y + inside.height / 2 };
    });
    assert.ok(Math.abs(point.x - wanted) < 3, `Honolulu at ${point.x - box.x}`);
    await page.mouse.click(point.x, point.y);
    await card.waitFor();
    assert.equal(await card.getAttribute("data-placement"), "above");
    assert.ok(Math.abs((await card.boundingBox()).x - (box.x + 8)) < 1.5, "left edge 8 px in");
    await fake.close();
  },

  async "servers: search, groups, totals and the detail panel"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, {
      path: "/servers",
      width: 1280,
      height: 800,
      answers: dashboardAnswers({ load_favorites: [SYD.id] }),
    });
    const page = fake.page;
    await page.getByTestId("server-row").first().waitFor();
    // Opening order: the list and the favourites at once, the ping once the list is in.
    await fake.nextCall("ping_servers");
    const order = fake.commands().filter((c) => ["fetch_servers", "ping_servers", "load_favorites"].includes(c));
    assert.deepEqual(order, ["fetch_servers", "load_favorites", "ping_servers"]);
    const headers = () =>
      page.getByTestId("group-header").allInnerTexts().then((t) => t.map((s) => s.replace(/\s+/g, " ").trim()));
    await page.getByTestId("group-header").filter({ hasText: "Favorites" }).waitFor();
    assert.deepEqual(await headers(), ["FAVORITES 1", "EUROPE 2", "NORTH AMERICA 1", "OTHER 1", "OCEANIA 1"]);
    // Totals over every server: 5 online, capacity 400, clients 20+95+60+10+10 = 195 → 49 %.
    assert.equal(await page.getByTestId("stat-nodes").innerText(), "5");
    assert.equal(await page.getByTestId("stat-load").innerText(), "49%");
    assert.equal(await page.getByTestId("stat-capacity").innerText(), "400");
    // Nothing chosen: the panel shows the first server.
    assert.equal(await page.getByTestId("detail-city").innerText(), "FRANKFURT");
    assert.equal(await page.getByTestId("detail-select").innerText(), "SELECT SERVER");
    assert.equal(await page.getByTestId("detail-latency").innerText(), "23ms");

    const search = page.getByLabel("Search servers");
    await search.fill("  us ");
    assert.deepEqual(await page.getByTestId("server-row").evaluateAll((r) => r.map((e) => e.getAttribute("aria-label"))),
      ["Select New York server"]);
    // The totals still count every server.
    assert.equal(await page.getByTestId("stat-capacity").innerText(), "400");
    await search.fill("zzz");
    await page.getByText("No match").waitFor();
    await page.getByLabel("Clear").click();
    assert.equal(await search.inputValue(), "");
    assert.equal(await page.getByTestId("server-row").count(), 6);

    // A region header collapses and expands its group.
    const europe = page.getByRole("button", { name: /Europe/ });
    await europe.click();
    assert.equal(await europe.getAttribute("aria-expanded"), "false");
    assert.equal(await page.getByTestId("server-row").count(), 4);
    await europe.click();
    assert.equal(await page.getByTestId("server-row").count(), 6);
    await fake.close();
  },

  async "servers: the list refreshes every 30 s and the latencies every 60 s, only while the page is shown"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, {
      clock: true,
      path: "/servers",
      width: 1280,
      height: 800,
      answers: dashboardAnswers({ ping_servers: { error: "Not signed in" } }),
    });
    const page = fake.page;
    await fake.nextCall("load_favorites");
    assert.equal((await fake.consoleMessage("Failed to ping servers:")).text, "Failed to ping servers: Not signed in");
    await settle(page);
    const count = (cmd) => fake.commands().filter((c) => c === cmd).length;
    assert.deepEqual([count("fetch_servers"), count("ping_servers")], [1, 1]);
    await page.clock.runFor(30_000);
    await settle(page);
    assert.deepEqual([count("fetch_servers"), count("ping_servers")], [2, 1]);
    await page.clock.runFor(30_000);
    await settle(page);
    assert.deepEqual([count("fetch_servers"), count("ping_servers")], [3, 2]);
    // Leaving the page stops both; the dashboard's own refresh takes over the list.
    await page.evaluate(() =>
      [...document.querySelectorAll('[data-testid="sidebar"] button')].find((b) => b.title === "Preferences" ||
        b.textContent.trim() === "Preferences").click());
    await page.getByTestId("servers-view").waitFor({ state: "detached" });
    await page.clock.runFor(120_000);
    await settle(page);
    assert.deepEqual([count("fetch_servers"), count("ping_servers")], [3, 2]);
    await fake.close();
  },

  async "servers: stars save favourites, Enter and clicks choose rows, not while connected"(browser, origin) {
    const saved = [];
    const gate = new Deferred();
    const fake = await FakeCorePage.open(browser, origin, {
      path: "/servers",
      width: 1280,
      height: 800,
      answers: dashboardAnswers({
        save_favorites: async (args) => {
          saved.push(args.serverIds);
          if (saved.length === 2) {
            await gate.promise;
            return { error: "Disk full" };
          }
          return null;
        },
      }),
    });
    const page = fake.page;
    await fake.nextCall("load_favorites");
    // The stored list is in: these stars are saved as they are pressed.
    await settle(page);
    const row = (city) => page.getByRole("button", { name: `Select ${city} server` }).last();
    await row("New York").getByLabel("Favorite", { exact: true }).click();
    await page.getByTestId("group-header").filter({ hasText: "Favorites" }).waitFor();
    await row("Sydney").getByLabel("Favorite", { exact: true }).click();
    assert.deepEqual(saved, [[NYC.id], [NYC.id, SYD.id]]);
    gate.resolve();
    const failure = await fake.consoleMessage("Failed to save favorites:");
    assert.equal(failure.text, "Failed to save favorites: Disk full");
    // The stored list comes back; the star did not choose the row.
    await row("Sydney").getByTestId("save-error").waitFor();
    assert.equal(await row("Sydney").getByLabel("Favorite", { exact: true }).count(), 1);
    assert.equal(await page.locator('[data-testid="server-row"][aria-pressed="true"]').count(), 0);

    // Enter on a focused row chooses it; the detail panel follows.
    await row("Sydney").focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() =>
      document.querySelector('[data-testid="server-row"][aria-pressed="true"]')?.getAttribute("aria-label") === "Select Sydney server");
    assert.equal(await page.getByTestId("detail-city").innerText(), "SYDNEY");
    assert.equal(await page.getByTestId("detail-select").innerText(), "SELECTED");
    // A click chooses another.
    await row("Reykjavik").click();
    assert.equal(await page.getByTestId("detail-city").innerText(), "REYKJAVIK");
    assert.equal(await page.getByTestId("detail-latency").innerText(), "--");
    assert.equal(await page.getByTestId("detail-load").innerText(), "0%");

    // While connected rows are dimmed and cannot be chosen; stars still work.
    await fake.emit("connection-state-changed", "connected");
    await settle(page, 20);
    await row("Frankfurt").click();
    await row("Frankfurt").focus();
    await page.keyboard.press("Enter");
    assert.equal(await page.getByTestId("detail-city").innerText(), "REYKJAVIK");
    assert.equal(await row("Frankfurt").evaluate((e) => getComputedStyle(e).opacity), "0.4");
    assert.equal(await page.getByTestId("detail-select").isDisabled(), true);
    await page.getByLabel("Add to favorites").click();
    assert.deepEqual(saved.at(-1), [NYC.id, REY.id]);
    assert.equal(await page.getByLabel("Remove from favorites").count(), 1);
    await fake.close();
  },
};
