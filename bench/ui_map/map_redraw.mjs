// World map redraw time with 50, 200 and 1,000 relays: the dashboard as the
// executable embeds it, in headless chromium with a scripted core. Each zoom
// step redraws the three world copies and every marker; the figures are the
// redraw's own script time and the whole frame (style, layout and paint
// included), beside the 16.7 ms of one frame at 60 Hz.
//
//   node bench/ui_map/map_redraw.mjs <quorvel_serve_embedded>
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
  await fake.close();
  return result;
}

async function main() {
  const binary = process.argv[2];
  if (!binary) {
    console.error("usage: map_redraw.mjs <quorvel_serve_embedded>");
    process.exit(2);
  }
  const browser = await launch();
  if (!browser) {
    console.log("SKIP: chromium is not installed");
    process.exit(77);
  }
  const server = await startServer(binary);
  try {
    console.log(`World map redraw, ${STEPS} zoom steps each; limit: one frame at 60 Hz = ${FRAME_BUDGET_MS.toFixed(1)} ms`);
    console.log("servers  markers  elements | redraw ms: median     p95     max | two frames ms: median     p95");
    for (const count of SIZES) {
      const r = await measure(browser, server.origin, count);
      const redraws = [...r.redraws].sort((a, b) => a - b);
      const frames = [...r.frames].sort((a, b) => a - b);
      console.log(
        `${String(count).padStart(7)}  ${String(r.markers).padStart(7)}  ${String(r.elements).padStart(8)} |` +
          `           ${fmt(quantile(redraws, 0.5))} ${fmt(quantile(redraws, 0.95))} ${fmt(redraws.at(-1))} |` +
          `               ${fmt(quantile(frames, 0.5))} ${fmt(quantile(frames, 0.95))}` +
          `   ${quantile(redraws, 0.5) <= FRAME_BUDGET_MS ? "within" : "OVER"} one frame`,
      );
    }
    console.log("(two frames: from the wheel event until the frame after the redraw starts; ~2 x 16.7 ms is vsync-bound)");
  } finally {
    await browser.close();
    server.stop();
  }
}

await main();
