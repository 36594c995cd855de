// The ad-block tab: the switch and filter level, the statistics, the
// certificate and list buttons, the debug log, the whitelist and the live
// traffic. The switch and the level follow what the service reports, read
// again after every change, so the tab never shows ad blocking on when it
// failed to start, or off while the proxy runs.
import { createSignal, For, onCleanup, Show } from "solid-js";
import {
  addAdblockWhitelist,
  disableAdblock,
  enableAdblock,
  getAdblockFilterLevel,
  getAdblockStats,
  getAdblockStatus,
  getAdblockWhitelist,
  installAdblockCa,
  removeAdblockWhitelist,
  setAdblockDebugLogging,
  setAdblockFilterLevel,
  updateAdblockFilters,
} from "../../commands";
import { errorText, filterUpdateNote } from "../../lib/format";
import { preferenceSaveError, updatePreference } from "../../lib/preferencesSave";
import {
  adblockStats,
  adblockStatus,
  adblockWhitelist,
  preferences,
  setAdblockStats,
  setAdblockStatus,
  setAdblockWhitelist,
} from "../../store";
import type { FilterLevel } from "../../types";
import { statTiles, trafficLines } from "./model";
import { SelectRow, SettingsSection, ToggleRow } from "./rows";

export const CA_NOTE_MS = 3_000;
export const LIST_NOTE_MS = 4_000;

const LEVELS = [
  ["Basic", "Basic (Fastest)"],
  ["Standard", "Standard (Recommended)"],
  ["Strict", "Strict (Max privacy)"],
] as const;

// The service's filter level as last read; null until the first answer.
const [serviceLevel, setServiceLevel] = createSignal<FilterLevel | null>(null);

// The status, statistics and whitelist together: all three are written only
// when all three answered. The status and the level are also written on
// their own, since the switch and the level must follow the service.
// Reads overlap (a switch's read back, the live log's Refresh, a change
// made meanwhile), and one can answer after a later one: the status waits
// for the root store. Only the newest read started is shown, so an older
// answer never puts back what a later change has replaced.
let adblockReads = 0;

export async function refreshAdblock(): Promise<void> {
  const read = ++adblockReads;
  const [status, stats, whitelist, level] = await Promise.allSettled([
    getAdblockStatus(),
    getAdblockStats(),
    getAdblockWhitelist(),
    getAdblockFilterLevel(),
  ]);
  if (read !== adblockReads) return;
  if (status.status === "fulfilled") setAdblockStatus(status.value);
  if (level.status === "fulfilled") setServiceLevel(level.value);
  if (status.status === "fulfilled" && stats.status === "fulfilled" && whitelist.status === "fulfilled") {
    setAdblockStats(stats.value);
    setAdblockWhitelist(whitelist.value);
  }
}

// The first reads when the view opens: each written when it answers.
export function loadAdblock(): void {
  getAdblockStatus().then(setAdblockStatus, () => {});
  getAdblockStats().then(setAdblockStats, () => {});
  getAdblockWhitelist().then(setAdblockWhitelist, () => {});
  getAdblockFilterLevel().then(setServiceLevel, () => {});
}

// A button note that clears itself a while after its command finished.
function createNote(clearAfterMs: number) {
  const [note, setNote] = createSignal("");
  const [running, setRunning] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(timer));
  // `failure`: the note for a failed command (default "Failed").
  const run = async (busyText: string, work: () => Promise<string>, failure?: (error: unknown) => string) => {
    if (running()) return;
    clearTimeout(timer);
    setRunning(true);
    setNote(busyText);
    try {
      setNote(await work());
    } catch (error) {
      setNote(failure ? failure(error) : "Failed");
    } finally {
      setRunning(false);
      timer = setTimeout(() => setNote(""), clearAfterMs);
    }
  };
  return { note, running, run };
}

export function AdblockTab() {
  // The position the user asked for while its command runs.
  const [requested, setRequested] = createSignal<boolean | null>(null);
  const [pendingLevel, setPendingLevel] = createSignal<FilterLevel | null>(null);
  // Why the last switch did not take (the root could not be installed, the
  // port is taken), in the core's words, under the switch the user moved.
  const [switchError, setSwitchError] = createSignal<string | null>(null);
  const [whitelistInput, setWhitelistInput] = createSignal("");
  const ca = createNote(CA_NOTE_MS);
  const lists = createNote(LIST_NOTE_MS);

  const enabled = (): boolean =>
    requested() ?? adblockStatus()?.enabled ?? Boolean(preferences().adblock_enabled);
  const level = (): FilterLevel =>
    pendingLevel() ?? serviceLevel() ?? preferences().adblock_filter_level ?? "Standard";
  const debugLogging = () => adblockStats()?.debug_logging_enabled ?? false;
  const tiles = () => statTiles(adblockStats());

  const switchAdblock = async (on: boolean) => {
    if (requested() !== null) return;
    updatePreference("adblock_enabled", on);
    setRequested(on);
    setSwitchError(null);
    try {
      await (on ? enableAdblock() : disableAdblock());
    } catch (error) {
      console.error(error);
      setSwitchError(errorText(error));
    }
    try {
      await refreshAdblock();
    } finally {
      setRequested(null);
    }
  };

  const changeLevel = async (next: FilterLevel) => {
    updatePreference("adblock_filter_level", next);
    setPendingLevel(next);
    try {
      await setAdblockFilterLevel(next);
    } catch {
      // The level read back below shows what the service kept.
    }
    try {
      setServiceLevel(await getAdblockFilterLevel());
    } catch {
      // The last level read stays.
    } finally {
      if (pendingLevel() === next) setPendingLevel(null);
    }
  };

  const switchDebugLogging = async (on: boolean) => {
    try {
      await setAdblockDebugLogging(on);
    } catch {
      return;
    }
    await refreshAdblock();
  };

  const addDomain = async (e: Event) => {
    e.preventDefault();
    const domain = whitelistInput().trim();
    if (!domain) return;
    try {
      await addAdblockWhitelist(domain);
    } catch {
      return;
    }
    setWhitelistInput("");
    await refreshAdblock();
  };

  const removeDomain = async (domain: string) => {
    try {
      await removeAdblockWhitelist(domain);
    } catch {
      return;
    }
    await refreshAdblock();
  };

  // Whether the user's root store holds the root, as the core last said.
  const caInstalled = () => adblockStatus()?.ca_installed === true;
  // The row then shows what the store holds, read again after the install.
  const installCa = () =>
    ca.run("Installing...", async () => {
      await installAdblockCa();
      await refreshAdblock();
      return "";
    });
  // A failed update says why (no list could be fetched, say), in the core's words.
  const updateLists = () =>
    lists.run("Updating...", async () => filterUpdateNote(await updateAdblockFilters()), errorText);

  return (
    <>
      <SettingsSection title="Ad Blocker" testId="card-adblock">
        <ToggleRow
          label="Enable Ad Blocker"
          description="Block ads and trackers system-wide"
          checked={enabled()}
          onChange={(on) => void switchAdblock(on)}
          error={switchError() ?? preferenceSaveError("adblock_enabled")}
        />
        <Show when={enabled()}>
          <SelectRow
            label="Filter Level"
            description="How aggressively to block traffic"
            value={level()}
            options={LEVELS}
            onChange={(next) => void changeLevel(next)}
            error={preferenceSaveError("adblock_filter_level")}
          />
        </Show>
      </SettingsSection>

      <Show when={enabled()}>
        <SettingsSection title="Statistics" testId="card-statistics">
          <div class="set-tiles">
            <div class="set-tile">
              <span class="set-tile-caption">Blocked</span>
              <span class="set-tile-value" data-testid="stat-blocked">{tiles().blocked}</span>
            </div>
            <div class="set-tile">
              <span class="set-tile-caption">Block Rate</span>
              <span class="set-tile-value" data-testid="stat-rate">{tiles().rate}</span>
            </div>
            <div class="set-tile">
              <span class="set-tile-caption">Data Saved</span>
              <span class="set-tile-value" data-testid="stat-saved">{tiles().saved}</span>
            </div>
          </div>
        </SettingsSection>

        <SettingsSection title="Advanced" testId="card-advanced">
          <div class="set-row set-action-row">
            <span class="set-row-text">
              <span class="set-row-label">Cosmetic Filtering</span>
              <span class="set-row-description" data-testid="ca-status">
                {caInstalled()
                  ? "Root CA installed: HTTPS content is filtered"
                  : "Root CA not installed: browsers refuse HTTPS sites through the filter"}
              </span>
            </span>
            <Show when={!caInstalled() || ca.note()}>
              <button type="button" class="set-button" data-testid="ca-button" disabled={ca.running()} onClick={() => void installCa()}>
                {ca.note() || "Install Root CA"}
              </button>
            </Show>
          </div>
          <div class="set-row set-action-row">
            <span class="set-row-text">
              <span class="set-row-label">Filter Lists</span>
              <Show when={lists.note()}>
                <span class="set-row-description" data-testid="list-note">{lists.note()}</span>
              </Show>
            </span>
            <button type="button" class="set-button" disabled={lists.running()} onClick={() => void updateLists()}>
              Update Now
            </button>
          </div>
          <ToggleRow
            label="Debug Live Log"
            description="View blocked/allowed requests in real-time"
            checked={debugLogging()}
            onChange={(on) => void switchDebugLogging(on)}
          />
        </SettingsSection>

        <SettingsSection title="Whitelist Domains" testId="card-whitelist">
          <p class="set-caption">Domains that bypass all blocking.</p>
          <form class="set-whitelist-form" onSubmit={(e) => void addDomain(e)}>
            <input
              class="set-input"
              type="text"
              aria-label="Domain to whitelist"
              placeholder="example.com"
              value={whitelistInput()}
              onInput={(e) => setWhitelistInput(e.currentTarget.value)}
            />
            <button type="submit" class="set-button">
              Add
            </button>
          </form>
          <div class="set-chips" data-testid="whitelist-chips">
            <For each={adblockWhitelist()}>
              {(domain) => (
                <span class="set-chip">
                  <span>{domain}</span>
                  <button
                    type="button"
                    class="set-chip-remove"
                    aria-label={`Remove ${domain}`}
                    onClick={() => void removeDomain(domain)}
                  >
                    ×
                  </button>
                </span>
              )}
            </For>
          </div>
        </SettingsSection>

        <Show when={debugLogging()}>
          <SettingsSection title="Live Traffic" class="set-span" testId="card-traffic">
            <div class="set-traffic-bar">
              <button type="button" class="set-button" onClick={() => void refreshAdblock()}>
                Refresh
              </button>
            </div>
            <div class="set-traffic" data-testid="live-traffic">
              <For each={trafficLines(adblockStats()?.recent_blocked)} fallback={<p>No recent activity</p>}>
                {(line) => (
                  <p class="set-traffic-line">
                    <span class="set-traffic-time">{line.time}</span>
                    <span class={line.blocked ? "set-traffic-block" : "set-traffic-allow"}>
                      {line.blocked ? "BLOCK" : "ALLOW"}
                    </span>
                    <span class="set-traffic-url">{line.url}</span>
                    <Show when={line.rule !== null}>
                      <span class="set-traffic-rule">{line.rule}</span>
                    </Show>
                  </p>
                )}
              </For>
            </div>
          </SettingsSection>
        </Show>
      </Show>
    </>
  );
}
