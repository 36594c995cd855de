// NetworkMonitor: a live picture of the user's network for the sign-in
// screen and the dashboard. Every few seconds it times one request to a
// connectivity-check endpoint for the latency; while the tunnel runs it
// derives the rates from the tunnel's own counters and reads the bonding
// channels, otherwise it times a small download and upload against an HTTP
// test service. Each component that creates a monitor has its own.
//
// A tick is skipped while the previous one still runs, and every request and
// command has a time limit, so a stalled endpoint never piles up requests.
import { createSignal, onCleanup, type Accessor } from "solid-js";
import { getBondingStatus, getConnectionStatus } from "../commands";
import { CONNECTIVITY_CHECK_URL, SPEED_TEST_URL } from "../config";
import { isConnected } from "../store";
import type { ChannelStatus, ConnectionStatus } from "../types";
import { formatSpeed } from "./format";
import { isMobile as pageIsMobile, pageVisible } from "./page";

// "unknown" until the first probe has answered or failed: nothing is claimed
// about a network that was not measured yet.
export type NetworkQuality = "unknown" | "good" | "degraded" | "offline";

export const HISTORY_LENGTH = 32;
export const POLL_MS = 3_000;
export const MOBILE_POLL_MS = 30_000;
// The longest one request or command of a tick may take before it counts as failed.
export const REQUEST_LIMIT_MS = 5_000;
export const DOWNLOAD_BYTES = 102_400;
export const UPLOAD_BYTES = 32_768;
export const DEGRADED_MS = 100;

export interface NetworkReadings {
  latencyHistory: Accessor<number[]>;
  downSpeed: Accessor<string>;
  upSpeed: Accessor<string>;
  latencyMs: Accessor<string>;
  networkQuality: Accessor<NetworkQuality>;
  bondingChannels: Accessor<ChannelStatus[]>;
}

export interface MonitorOptions {
  checkUrl?: string;
  speedUrl?: string;
  mobile?: boolean;
  requestLimitMs?: number;
  now?: () => number;
}

interface NetworkInformation {
  downlink?: number;
}

// The browser's own estimate of the link, when it offers one.
export function connectionEstimate(): { down: string; up: string } | null {
  const info = (typeof navigator !== "undefined" ? (navigator as { connection?: NetworkInformation }).connection : undefined);
  const downlink = info?.downlink;
  if (!downlink) return null;
  return { down: `${downlink.toFixed(1)}Mb/s`, up: `${(downlink * 0.3).toFixed(1)}Mb/s` };
}

class TimeLimit extends Error {}

export function NetworkMonitor(options: MonitorOptions = {}): NetworkReadings {
  const checkUrl = (options.checkUrl ?? CONNECTIVITY_CHECK_URL).replace(/\/+$/, "");
  const speedUrl = (options.speedUrl ?? SPEED_TEST_URL).replace(/\/+$/, "");
  const mobile = options.mobile ?? pageIsMobile;
  const limitMs = options.requestLimitMs ?? REQUEST_LIMIT_MS;
  const now = options.now ?? (() => performance.now());

  let history: number[] = new Array(HISTORY_LENGTH).fill(0);
  let baseline: { rx: number; tx: number; t: number } | null = null;
  let running = false;
  let stopped = false;
  const inFlight = new Set<AbortController>();

  const [latencyHistory, setLatencyHistory] = createSignal<number[]>([...history]);
  const [downSpeed, setDownSpeed] = createSignal("--");
  const [upSpeed, setUpSpeed] = createSignal("--");
  const [latencyMs, setLatencyMs] = createSignal("--");
  const [networkQuality, setNetworkQuality] = createSignal<NetworkQuality>("unknown");
  const [bondingChannels, setBondingChannels] = createSignal<ChannelStatus[]>([]);

  const push = (sample: number) => {
    history = [...history.slice(1), sample];
    setLatencyHistory([...history]);
  };

  const goOffline = () => {
    setNetworkQuality("offline");
    setLatencyMs("--");
    setDownSpeed("--");
    setUpSpeed("--");
    push(0);
  };

  // Runs one request with its own abort signal, cut off at the time limit
  // or when the monitor stops; the limit covers reading the body too.
  async function limited<T>(work: (signal: AbortSignal) => Promise<T>): Promise<T> {
    const controller = new AbortController();
    inFlight.add(controller);
    const timer = setTimeout(() => controller.abort(new TimeLimit("time limit")), limitMs);
    try {
      return await work(controller.signal);
    } finally {
      clearTimeout(timer);
      inFlight.delete(controller);
    }
  }

  // A command with the same time limit; the core's answer after it is dropped.
  function limitedCall<T>(call: Promise<T>): Promise<T> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new TimeLimit("time limit")), limitMs);
    });
    return Promise.race([call, limit]).finally(() => clearTimeout(timer));
  }

  async function probeLatency() {
    if (!checkUrl) return;
    const started = now();
    try {
      await limited((signal) => fetch(`${checkUrl}/generate_204`, { mode: "no-cors", cache: "no-store", signal }));
      if (stopped) return;
      const elapsed = now() - started;
      setLatencyMs(`${Math.round(elapsed)}ms`);
      push(elapsed);
      setNetworkQuality(elapsed < DEGRADED_MS ? "good" : "degraded");
    } catch {
      if (stopped) return;
      push(0);
      setNetworkQuality("offline");
      setLatencyMs("--");
    }
  }

  // Rates from the tunnel's counters; false when there is no reading.
  async function tunnelReading(): Promise<boolean> {
    let status: ConnectionStatus;
    try {
      status = await limitedCall(getConnectionStatus());
    } catch {
      return false;
    }
    const stats = status?.stats;
    if (stopped || !stats) return false;
    const t = now();
    if (baseline) {
      const dt = (t - baseline.t) / 1000;
      if (dt > 0.5) {
        setDownSpeed(formatSpeed(Math.max(0, stats.bytes_rx - baseline.rx) / dt));
        setUpSpeed(formatSpeed(Math.max(0, stats.bytes_tx - baseline.tx) / dt));
      }
    }
    baseline = { rx: stats.bytes_rx, tx: stats.bytes_tx, t };
    try {
      const channels = await limitedCall(getBondingStatus());
      if (!stopped) setBondingChannels(channels);
    } catch {
      // The previous list stays.
    }
    return true;
  }

  const showEstimate = () => {
    const estimate = connectionEstimate();
    setDownSpeed(estimate?.down ?? "--");
    setUpSpeed(estimate?.up ?? "--");
  };

  const seconds = (startedMs: number) => Math.max(now() - startedMs, 1) / 1000;

  async function transfers() {
    if (!speedUrl) return showEstimate();
    try {
      const downStarted = now();
      const size = await limited(async (signal) => {
        const response = await fetch(`${speedUrl}/bytes/${DOWNLOAD_BYTES}`, { cache: "no-store", signal });
        if (!response.ok) throw new Error(`status ${response.status}`);
        return (await response.arrayBuffer()).byteLength;
      });
      if (stopped) return;
      setDownSpeed(formatSpeed(size / seconds(downStarted)));
      const upStarted = now();
      await limited(async (signal) => {
        const response = await fetch(`${speedUrl}/post`, {
          method: "POST",
          body: new Uint8Array(UPLOAD_BYTES),
          cache: "no-store",
          signal,
        });
        if (!response.ok) throw new Error(`status ${response.status}`);
      });
      if (stopped) return;
      setUpSpeed(formatSpeed(UPLOAD_BYTES / seconds(upStarted)));
    } catch {
      if (!stopped) showEstimate();
    }
  }

  async function measure() {
    if (!navigator.onLine) return goOffline();
    await probeLatency();
    if (stopped) return;
    const connected = isConnected() && (await tunnelReading());
    if (stopped || connected) return;
    baseline = null;
    setBondingChannels([]);
    if (mobile) return showEstimate();
    await transfers();
  }

  async function tick() {
    if (stopped || running || !pageVisible()) return;
    running = true;
    try {
      await measure();
    } finally {
      running = false;
    }
  }

  const onOnline = () => void tick();
  window.addEventListener("online", onOnline);
  window.addEventListener("offline", goOffline);
  void tick();
  const timer = setInterval(() => void tick(), mobile ? MOBILE_POLL_MS : POLL_MS);

  onCleanup(() => {
    stopped = true;
    clearInterval(timer);
    window.removeEventListener("online", onOnline);
    window.removeEventListener("offline", goOffline);
    inFlight.forEach((controller) => controller.abort());
  });

  return { latencyHistory, downSpeed, upSpeed, latencyMs, networkQuality, bondingChannels };
}
