// The dashboard's network bar at the window's sizes: with the tunnel's
// counters growing, every readout of the bar (the status, the latency, both
// rates and their labels) lies inside the viewport and is not cut, from the
// narrowest window (380 px) over the default size to a wide one.
// QUORVEL_UI_SCREENSHOTS=<folder> keeps a picture of the connected dashboard
// at 900 x 640 there.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { dashboardAnswers } from "./dashboard.mjs";
import { FakeCorePage, READY_MS } from "./harness.mjs";

// Tunnel rates the scripted core's counters grow by: 487.5KB/s down, and up
// the widest text the rates take ("1023.9MB/s").
const DOWN_BPS = 487.5 * 1024;
const UP_BPS = 1023.9 * 1024 * 1024;

const READOUTS = ["down-speed", "up-speed", "latency-value"];

// Where each readout of the bar is, and whether something cuts it: its box
// against the viewport and against every ancestor that clips.
function readoutBoxes(testIds) {
  const bar = document.querySelector(".home-net-bar");
  const found = [...testIds.map((id) => bar.querySelector(`[data-testid="${id}"]`)),
    ...bar.querySelectorAll(".net-stats-label, .nst-text")];
  return found.map((el) => {
    el.scrollIntoView({ block: "nearest", inline: "nearest" });
    const box = el.getBoundingClientRect();
    const clippedBy = [];
    for (let up = el.parentElement; up; up = up.parentElement) {
      const style = getComputedStyle(up);
      if (style.overflowX === "visible" && style.overflowY === "visible") continue;
      const clip = up.getBoundingClientRect();
      if (box.left < clip.left - 0.5 || box.right > clip.right + 0.5 || box.top < clip.top - 0.5 ||
          box.bottom > clip.bottom + 0.5) {
        clippedBy.push(up.className || up.tagName);
      }
    }
    return {
      text: el.textContent,
      box: { left: box.left, right: box.right, top: box.top, bottom: box.bottom },
      cut: el.scrollWidth > el.clientWidth + 0.5,
      clippedBy,
    };
  });
}

export const networkBarScenarios = {
  async "the network bar shows every readout inside the window at 380, 900 and 1280 px while connected"(browser, origin) {
    let fake;
    // The counters as the tunnel would have them at the page's (fake) time.
    const status = async () => {
      const ms = await fake.page.evaluate(() => performance.now());
      return {
        state: "connected",
        info: null,
        stats: {
          bytes_rx: Math.round((DOWN_BPS * ms) / 1000),
          bytes_tx: Math.round((UP_BPS * ms) / 1000),
          duration_secs: Math.round(ms / 1000),
          connected_since: null,
        },
      };
    };
    fake = await FakeCorePage.open(browser, origin, {
      width: 900,
      height: 640,
      clock: true,
      answers: dashboardAnswers({ get_connection_status: (args) => status(args) }),
    });
    const page = fake.page;
    // The page's time moves only when the test moves it, so the rates are exact.
    await page.clock.pauseAt(Date.now() + 1000);
    await page.getByTestId("home-view").waitFor();
    await page.locator('[data-testid="connect-button"][data-state="connected"]').waitFor({ timeout: READY_MS });
    // A tick sets the baseline, the next one shows the rates.
    let shown = null;
    for (let tick = 0; tick < 6 && !shown; tick++) {
      await page.clock.runFor(3000);
      shown = await page
        .waitForFunction(() => {
          const down = document.querySelector('[data-testid="down-speed"]')?.textContent ?? "";
          const up = document.querySelector('[data-testid="up-speed"]')?.textContent ?? "";
          return down.endsWith("KB/s") && up.endsWith("MB/s") ? { down, up } : null;
        }, null, { timeout: 1000 })
        .then((handle) => handle.jsonValue(), () => null);
    }
    assert.ok(shown, "the rates never showed the tunnel's figures");
    assert.equal(shown.down, "487.5KB/s");
    assert.equal(shown.up, "1023.9MB/s");

    for (const [width, height] of [[380, 640], [900, 640], [1280, 640], [1024, 640], [768, 640], [701, 640]]) {
      await page.setViewportSize({ width, height });
      // Layout follows at once when the boxes are read; the frames only settle transitions.
      await page.clock.runFor(100);
      const boxes = await page.evaluate(readoutBoxes, READOUTS);
      assert.equal(boxes.length, READOUTS.length + 3, `readouts at ${width} px`);
      for (const readout of boxes) {
        const where = `${JSON.stringify(readout.text)} at ${width}x${height}: ${JSON.stringify(readout.box)}`;
        assert.ok(readout.box.left >= 0 && readout.box.right <= width, `outside the window across: ${where}`);
        assert.ok(readout.box.top >= 0 && readout.box.bottom <= height, `outside the window down: ${where}`);
        assert.equal(readout.cut, false, `cut: ${where}`);
        assert.deepEqual(readout.clippedBy, [], `clipped: ${where}`);
      }
      if (width === 900 && process.env.QUORVEL_UI_SCREENSHOTS) {
        mkdirSync(process.env.QUORVEL_UI_SCREENSHOTS, { recursive: true });
        await page.evaluate(() => document.querySelector("main")?.scrollTo(0, 0));
        await page.screenshot({ path: join(process.env.QUORVEL_UI_SCREENSHOTS, "dashboard-connected-900x640.png") });
      }
    }
    await fake.close();
  },
};
