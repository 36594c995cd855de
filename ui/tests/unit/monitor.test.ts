import { createRoot } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { latencyChartGeometry } from "../../src/components/network/LatencyChart";
import { NetworkMonitor, type NetworkReadings } from "../../src/lib/monitor";
import { setConnectionState } from "../../src/store";

let online = true;
let skew = 0; // fractions of a millisecond the fake timers cannot show
let probeMs: number | "fail" | "hang" = 20;
let uploadFails = false;
let commands: Record<string, () => Promise<unknown>>;
let fetched: string[];
let dispose: () => void;

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function fakeFetch(url: string, init: RequestInit = {}) {
  fetched.push(url);
  const aborted = new Promise<never>((_, reject) =>
    init.signal?.addEventListener("abort", () => reject(new Error("aborted"))),
  );
  const work = (async () => {
    if (url.endsWith("/generate_204")) {
      if (probeMs === "hang") return new Promise<never>(() => {});
      if (probeMs === "fail") throw new TypeError("Failed to fetch");
      await delay(Math.floor(probeMs));
      skew += probeMs - Math.floor(probeMs);
      return new Response(null, { status: 204 });
    }
    if (url.endsWith("/bytes/102400")) {
      await delay(100);
      return new Response(new Uint8Array(102400));
    }
    await delay(50);
    if (uploadFails) throw new TypeError("Failed to fetch");
    return new Response("{}");
  })();
  return Promise.race([work, aborted]);
}

function start(): NetworkReadings {
  return createRoot((d) => {
    dispose = d;
    return NetworkMonitor({ checkUrl: "http://127.0.0.1:1", speedUrl: "http://127.0.0.1:2", mobile: false, now: () => Date.now() + skew });
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  online = true;
  skew = 0;
  probeMs = 20;
  uploadFails = false;
  fetched = [];
  commands = {};
  vi.stubGlobal("fetch", vi.fn(fakeFetch));
  Object.defineProperty(navigator, "onLine", { configurable: true, get: () => online });
  setConnectionState("disconnected");
  window.webkit = {
    messageHandlers: {
      quorvel: {
        postMessage: (message: unknown) => {
          const { cmd } = message as { cmd: string };
          return commands[cmd] ? commands[cmd]() : Promise.reject(`Unknown command: ${cmd}`);
        },
      },
    },
  };
});
afterEach(() => {
  dispose?.();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.webkit;
});

describe("network monitor", () => {
  it("starts blank, then shows the probe and the transfers", async () => {
    const m = start();
    // Nothing measured yet: no quality is claimed.
    expect([m.downSpeed(), m.upSpeed(), m.latencyMs(), m.networkQuality()]).toEqual(["--", "--", "--", "unknown"]);
    expect(m.latencyHistory()).toEqual(new Array(32).fill(0));
    await vi.advanceTimersByTimeAsync(200);
    expect(m.latencyMs()).toBe("20ms");
    expect(m.latencyHistory().at(-1)).toBe(20);
    expect(m.downSpeed()).toBe("1000.0KB/s"); // 102400 bytes in 0.1 s
    expect(m.upSpeed()).toBe("640.0KB/s"); // 32768 bytes in 0.05 s
  });

  it.each([
    [99.6, "100ms", "good"],
    [100, "100ms", "degraded"],
    [250, "250ms", "degraded"],
  ])("a probe of %s ms reads %s and %s", async (ms, text, quality) => {
    probeMs = ms;
    const m = start();
    await vi.advanceTimersByTimeAsync(ms + 1);
    expect(m.latencyMs()).toBe(text);
    expect(m.networkQuality()).toBe(quality);
  });

  it("a failed probe or the offline event gives offline and a 0 sample", async () => {
    probeMs = "fail";
    const m = start();
    await vi.advanceTimersByTimeAsync(200);
    expect([m.networkQuality(), m.latencyMs()]).toEqual(["offline", "--"]);
    probeMs = 20;
    await vi.advanceTimersByTimeAsync(3000);
    expect(m.networkQuality()).toBe("good");
    window.dispatchEvent(new Event("offline"));
    expect([m.networkQuality(), m.latencyMs(), m.downSpeed(), m.upSpeed()]).toEqual(["offline", "--", "--", "--"]);
    expect(m.latencyHistory().at(-1)).toBe(0);
    // While the browser says offline, ticks send nothing.
    online = false;
    const before = fetched.length;
    await vi.advanceTimersByTimeAsync(3000);
    expect(fetched.length).toBe(before);
  });

  it("a stalled probe is cut at the time limit and ticks never overlap", async () => {
    probeMs = "hang";
    const m = start();
    await vi.advanceTimersByTimeAsync(4000);
    // The tick at 3 s was skipped: only the first probe is out.
    expect(fetched.filter((u) => u.endsWith("/generate_204")).length).toBe(1);
    await vi.advanceTimersByTimeAsync(1100);
    expect(m.networkQuality()).toBe("offline");
    await vi.advanceTimersByTimeAsync(1000);
    expect(fetched.filter((u) => u.endsWith("/generate_204")).length).toBe(2);
  });

  it("a failed upload replaces both texts with the estimate or --", async () => {
    uploadFails = true;
    const m = start();
    await vi.advanceTimersByTimeAsync(300);
    expect([m.downSpeed(), m.upSpeed()]).toEqual(["--", "--"]);
  });

  it("while connected the rates come from the tunnel's counter deltas", async () => {
    let rx = 0;
    let tx = 0;
    commands.get_connection_status = async () => ({ state: "connected", stats: { bytes_rx: rx, bytes_tx: tx } });
    commands.get_bonding_status = async () => [{ id: 1, name: "eth0" }];
    setConnectionState("connected");
    const m = start();
    await vi.advanceTimersByTimeAsync(100);
    // The first reading only sets the baseline.
    expect([m.downSpeed(), m.upSpeed()]).toEqual(["--", "--"]);
    expect(m.bondingChannels()).toHaveLength(1);
    rx = 3 * 2048;
    tx = 3 * 100;
    await vi.advanceTimersByTimeAsync(3000);
    expect([m.downSpeed(), m.upSpeed()]).toEqual(["2.0KB/s", "100B/s"]);
    // A counter that went back gives 0, never a negative rate.
    rx = 0;
    await vi.advanceTimersByTimeAsync(3000);
    expect(m.downSpeed()).toBe("0B/s");
    // Without stats the reading fails: channels emptied, transfers again.
    commands.get_connection_status = async () => ({ state: "connected" });
    await vi.advanceTimersByTimeAsync(3000);
    expect(m.bondingChannels()).toEqual([]);
    expect(fetched.some((u) => u.endsWith("/bytes/102400"))).toBe(true);
  });
});

describe("network monitor across states", () => {
  const setVisibility = (state: "visible" | "hidden") => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    document.dispatchEvent(new Event("visibilitychange"));
  };
  afterEach(() => setVisibility("visible"));

  it("a hidden page sends nothing and freezes the history; the next interval after showing measures", async () => {
    const m = start();
    await vi.advanceTimersByTimeAsync(200);
    const history = m.latencyHistory();
    setVisibility("hidden");
    const before = fetched.length;
    await vi.advanceTimersByTimeAsync(9000);
    expect(fetched.length).toBe(before);
    expect(m.latencyHistory()).toEqual(history);
    setVisibility("visible");
    expect(fetched.length).toBe(before);
    await vi.advanceTimersByTimeAsync(3000);
    expect(fetched.length).toBeGreaterThan(before);
    expect(m.latencyHistory()).not.toEqual(history);
  });

  it("the first connected reading keeps the transfer figures; a reading under 0.5 s later moves only the baseline", async () => {
    let rx = 1_000_000;
    commands.get_connection_status = async () => ({ state: "connected", stats: { bytes_rx: rx, bytes_tx: 0 } });
    commands.get_bonding_status = async () => [];
    const m = start();
    await vi.advanceTimersByTimeAsync(200);
    expect(m.downSpeed()).toBe("1000.0KB/s");
    setConnectionState("connected");
    await vi.advanceTimersByTimeAsync(3000);
    expect(m.downSpeed()).toBe("1000.0KB/s");
    // An "online" event 0.2 s after that tick: a reading too close to the last one.
    rx += 300_000;
    await vi.advanceTimersByTimeAsync(200);
    window.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(100);
    expect(m.downSpeed()).toBe("1000.0KB/s");
    // The next tick measures from the moved baseline: nothing more arrived.
    await vi.advanceTimersByTimeAsync(2700);
    expect(m.downSpeed()).toBe("0B/s");
  });
});

describe("latency chart geometry", () => {
  it("is empty without answers and puts 0 samples on the bottom", () => {
    expect(latencyChartGeometry(new Array(32).fill(0))).toEqual({ line: "", area: "", min: 0, avg: 0, max: 0 });
    const history = [...new Array(30).fill(0), 50, 0];
    const g = latencyChartGeometry(history);
    expect([g.min, g.avg, g.max]).toEqual([50, 50, 50]);
    const points = g.line.split(" ");
    expect(points).toHaveLength(32);
    expect(points[30]).toBe(`${(30 * 320 / 31).toFixed(1)},${(80 - 50 / 60 * 80).toFixed(1)}`);
    expect(points[31]).toBe("320.0,80.0");
    expect(g.area.endsWith(" 320,80 0,80")).toBe(true);
  });
});
