// World map redraw time with 50, 200 and 1,000 relays: the dashboard as the
// executable embeds it, in headless chromium with a scripted core. Each zoom
// step redraws the three world copies and every marker; the figures are the
// redraw's own script time, the renderer's main-thread work per step
// (script, style, layout, paint and the rest, from chromium's own counters)
// and the whole two frames, beside the 16.7 ms of one frame at 60 Hz.
//
//   node bench/ui_map/map_redraw.mjs <quorvel_serve_embedded> [--before <ui/dist of an older build>]
//
// With --before, an older front end (served from its dist folder) runs the
// same steps first and both are printed side by side; without it the older
// figures are the ones recorded below. The machine's load is printed: other
// builds on it slow every figure.
import { readFileSync, existsSync, statSync } from "node:fs";
import http from "node:http";
import { loadavg } from "node:os";
import { extname, join } from "node:path";
import { FakeCorePage, launch, startServer } from "../../ui/tests/browser/harness.mjs";
import { dashboardAnswers, relay } from "../../ui/tests/browser/dashboard.mjs";

const SIZES = [50, 200, 1000];
const STEPS = 40;
const FRAME_BUDGET_MS = 1000 / 60;

// A fixed pseudo-random spread of relays over the inhabited latitudes.
function relays(count) {
  let seed = 0x9e3779b9;
  const next = () => {
    seed = (seed * 1664525 + 1013904223) >>> 0;
    return seed / 2 ** 32;
  };
  return Array.from({ length: count }, (_, i) =>
    relay(`City ${i}`, {
      latitude: -50 + next() * 115,
      longitude: -180 + next() * 360,
      current_clients: Math.floor(next() * 100),
      max_clients: 100,
      region: ["Europe", "Asia", "North America", "Oceania"][i % 4],
    }),
  );
}

// The map before its markers were kept between redraws and drawn in screen
// pixels, when every breathing glow had a compositor layer and an animation
// of its own: measured with --before on this 8-core machine, load 3.0 to 4.1.
const RECORDED_BEFORE = {
  50: { redraw: 6.6, main: { total: 55.6 }, frames: 59.3 },
  200: { redraw: 24.4, main: { total: 200.0 }, frames: 205.2 },
  1000: { redraw: 86.9, main: { total: 1568.0 }, frames: 1585.2 },
};

// An older front end's dist folder, served as it is on loopback.
function serveDist(dir) {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json" };
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      let file = join(dir, decodeURIComponent(new URL(req.url, "http://local").pathname));
      if (!file.startsWith(dir) || !existsSync(file) || statSync(file).isDirectory()) file = join(dir, "index.html");
      res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
      res.end(readFileSync(file));
    });
    server.listen(0, "127.0.0.1", () =>
      resolve({ origin: `http://127.0.0.1:${server.address().port}`, stop: () => server.close() }));
  });
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const fmt = (ms) => ms.toFixed(2).padStart(7);

async function measure(browser, origin, count) {
  const fake = await FakeCorePage.open(browser, origin, {
    width: 1280,
    height: 800,
    answers: dashboardAnswers({ fetch_servers: relays(count) }),
  });
  const page = fake.page;
  await page.waitForFunction(
    (count) => document.querySelectorAll(".instance-1 .server-marker").length > 0 &&
      [...document.querySelectorAll(".instance-1 .marker-count")].reduce((n, e) => n + Number(e.textContent), 0) +
      document.querySelectorAll(".instance-1 .server-marker").length -
      document.querySelectorAll(".instance-1 .marker-count").length === count,
    count,
    { timeout: 20_000 },
  );
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const counters = async () =>
    Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value * 1000]));
  const startCounters = await counters();
  const result = await page.evaluate(async (steps) => {
    const svg = document.querySelector('[data-testid="server-map"] svg');
    const box = svg.getBoundingClientRect();
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    performance.clearMeasures("map-redraw");
    const frames = [];
    for (let i = 0; i < steps; i++) {
      const started = performance.now();
      svg.dispatchEvent(new WheelEvent("wheel", {
        deltaY: i % 2 ? 120 : -120, clientX: box.x + box.width / 2, clientY: box.y + box.height / 2,
        bubbles: true, cancelable: true,
      }));
      await frame(); // the redraw runs in this frame, before this callback
      await frame(); // this frame starts after the previous one was painted
      frames.push(performance.now() - started);
    }
    const redraws = performance.getEntriesByName("map-redraw").map((e) => e.duration);
    return {
      redraws,
      frames,
      markers: document.querySelectorAll(".instance-1 .server-marker").length,
      elements: document.querySelectorAll(".map-layer *").length,
    };
  }, STEPS);
  const endCounters = await counters();
  const perStep = (name) => (endCounters[name] - startCounters[name]) / STEPS;
  result.main = {
    total: perStep("TaskDuration"),
    script: perStep("ScriptDuration"),
    style: perStep("RecalcStyleDuration"),
    layout: perStep("LayoutDuration"),
  };
  await fake.close();
  return result;
}

async function run(browser, origin) {
  const rows = {};
  for (const count of SIZES) {
    const r = await measure(browser, origin, count);
    const redraws = [...r.redraws].sort((a, b) => a - b);
    const frames = [...r.frames].sort((a, b) => a - b);
    rows[count] = {
      markers: r.markers,
      elements: r.elements,
      redraw: quantile(redraws, 0.5),
      redrawP95: quantile(redraws, 0.95),
      main: r.main,
      frames: quantile(frames, 0.5),
      framesP95: quantile(frames, 0.95),
    };
  }
  return rows;
}

const load = () => loadavg().map((l) => l.toFixed(1)).join(" ");

async function main() {
  const binary = process.argv[2];
  const beforeAt = process.argv.indexOf("--before");
  const beforeDist = beforeAt > 0 ? process.argv[beforeAt + 1] : null;
  if (!binary || (beforeAt > 0 && !beforeDist)) {
    console.error("usage: map_redraw.mjs <quorvel_serve_embedded> [--before <ui/dist of an older build>]");
    process.exit(2);
  }
  const browser = await launch();
  if (!browser) {
    console.log("SKIP: chromium is not installed");
    process.exit(77);
  }
  const server = await startServer(binary);
  const older = beforeDist ? await serveDist(beforeDist) : null;
  try {
    const loadBefore = load();
    const before = older ? await run(browser, older.origin) : RECORDED_BEFORE;
    const after = await run(browser, server.origin);
    console.log(`World map redraw, ${STEPS} zoom steps each; limit: one frame at 60 Hz = ${FRAME_BUDGET_MS.toFixed(1)} ms`);
    console.log(`load average (1, 5, 15 min): ${loadBefore} at the start, ${load()} at the end on ${(await import("node:os")).cpus().length} cores`);
    console.log(`before: ${older ? beforeDist : "recorded figures"}; after: this build`);
    console.log("");
    const step = 2 * FRAME_BUDGET_MS;
    console.log("servers markers elements |  redraw median ms        |  main thread ms a step (2 frames)  after: |  two frames median ms");
    console.log("                         |  before   after  limit   |  before   after  limit     script style layout |  before   after");
    const main = (m) => (m ? fmt(m.total) : "    n/a");
    const within = (ms, limit) => `${fmt(limit)} ${ms <= limit ? "ok  " : "OVER"}`;
    for (const count of SIZES) {
      const b = before[count];
      const a = after[count];
      console.log(
        `${String(count).padStart(7)} ${String(a.markers).padStart(7)} ${String(a.elements).padStart(8)} |` +
          ` ${fmt(b.redraw)} ${fmt(a.redraw)}${within(a.redraw, FRAME_BUDGET_MS)} |` +
          ` ${main(b.main)} ${main(a.main)}${within(a.main.total, step)}${fmt(a.main.script)}${fmt(a.main.style)}${fmt(a.main.layout)} |` +
          ` ${fmt(b.frames)} ${fmt(a.frames)}`,
      );
    }
    console.log("");
    console.log("redraw: the redraw's own script, limit one frame; main thread: all the renderer's main-thread work");
    console.log("of a zoom step (style, layout, paint and the breathing glows' frames included), limit the step's two");
    console.log("frames; two frames: from the wheel event until the frame after the redraw's frame starts (~2 x 16.7");
    console.log("ms is the least: it is bound to the display's rate)");
  } finally {
    await browser.close();
    server.stop();
    older?.stop();
  }
}

await main();
