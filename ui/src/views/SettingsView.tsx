// The settings view: six tabs over the preferences object (each change saved
// whole), the ad blocker, the network interfaces and bonding channels, and
// the account. Its poll of the interfaces runs only while the view is open
// and the page is visible.
import { createMemo, createSignal, For, Match, onCleanup, onMount, Show, Switch } from "solid-js";
import {
  checkForUpdates,
  getBondingStatus,
  getLocalInterfaces,
  loadPreferences,
  logout,
  toggleChannelEnabled,
} from "../commands";
import { APP_VERSION } from "../config";
import { isMobile, pageVisible } from "../lib/page";
import { preferenceEdits, preferenceSaveError, preferencesLoaded, updatePreference } from "../lib/preferencesSave";
import { isConnected, preferences, setUpdateInfo, setUser, updateInfo, user } from "../store";
import type { BondingMode, ChannelStatus, NetworkInterface } from "../types";
import { AdblockTab, loadAdblock } from "./settings/AdblockTab";
import { interfaceRows, type InterfaceRowData } from "./settings/model";
import { InterfaceRow, SelectRow, SettingsSection, TextInputRow, ToggleRow } from "./settings/rows";
import "./settings/settings.css";
import { markPainted } from "../lib/paintMarker";

export const POLL_MS = 3_000;
export const MOBILE_POLL_MS = 10_000;

export const TABS = [
  ["connection", "Connection"],
  ["system", "System"],
  ["adblock", "Ad Blocker"],
  ["appearance", "Appearance"],
  ["security", "Security"],
  ["account", "Account"],
] as const;
type TabKey = (typeof TABS)[number][0];

const BONDING_MODES = [
  ["None", "Disabled"],
  ["Speed", "Speed (Load Balancing)"],
  ["Redundant", "Redundant (Low Latency)"],
  ["Quality", "Quality (Smart Routing)"],
] as const;

const THEMES = [
  ["system", "System Default"],
  ["dark", "Dark"],
  ["light", "Light"],
] as const;

function ConnectionTab(props: { rows: InterfaceRowData[]; onToggle: (row: InterfaceRowData) => void }) {
  const mode = () => preferences().bonding_mode || "Speed";
  return (
    <>
      <SettingsSection title="Channel Bonding" testId="card-bonding">
        <SelectRow
          label="Bonding Mode"
          description="How multiple network interfaces are combined"
          value={mode()}
          options={BONDING_MODES}
          onChange={(value) => updatePreference("bonding_mode", value as BondingMode)}
          error={preferenceSaveError("bonding_mode")}
        />
      </SettingsSection>
      <SettingsSection title="Startup">
        <ToggleRow
          label="Auto-connect on launch"
          description="Connect to the last server when the app starts"
          checked={preferences().auto_connect_on_launch}
          onChange={(on) => updatePreference("auto_connect_on_launch", on)}
          error={preferenceSaveError("auto_connect_on_launch")}
          unavailable
        />
      </SettingsSection>
      <Show when={preferences().bonding_mode && preferences().bonding_mode !== "None"}>
        <SettingsSection title="Network Interfaces" class="set-span" testId="card-interfaces">
          <p class="set-caption">
            {isConnected() ? "Toggle which connections are used for bonding" : "These interfaces will be used when you connect"}
          </p>
          <div class="set-ifaces">
            <For each={props.rows} fallback={<p class="set-caption">No network interfaces found</p>}>
              {(row) => <InterfaceRow row={row} onToggle={props.onToggle} />}
            </For>
          </div>
        </SettingsSection>
      </Show>
    </>
  );
}

// Nothing starts the program at log-in, keeps it in the tray on Close (the
// window's Close ends it) or shows alerts, and nothing connects at launch:
// these rows, like the kill switch and custom DNS below, take no input, and
// their stored values go along unchanged with every save.
function SystemTab() {
  return (
    <>
      <SettingsSection title="Behavior">
        <ToggleRow
          label="Launch on startup"
          description="Start Quorvel when you log in"
          checked={preferences().launch_on_startup}
          onChange={(on) => updatePreference("launch_on_startup", on)}
          error={preferenceSaveError("launch_on_startup")}
          unavailable
        />
        <ToggleRow
          label="Minimize to tray"
          description="Keep running in the background when closed"
          checked={preferences().minimize_to_tray_on_close}
          onChange={(on) => updatePreference("minimize_to_tray_on_close", on)}
          error={preferenceSaveError("minimize_to_tray_on_close")}
          unavailable
        />
      </SettingsSection>
      <SettingsSection title="Alerts">
        <ToggleRow
          label="Notifications"
          description="Show alerts on connect and disconnect"
          checked={preferences().notifications_enabled}
          onChange={(on) => updatePreference("notifications_enabled", on)}
          error={preferenceSaveError("notifications_enabled")}
          unavailable
        />
      </SettingsSection>
    </>
  );
}

function AppearanceTab() {
  return (
    <SettingsSection title="Theme">
      <SelectRow
        label="Color Scheme"
        description="Choose the application theme"
        value={preferences().theme || "system"}
        options={THEMES}
        onChange={(value) => updatePreference("theme", value)}
        error={preferenceSaveError("theme")}
      />
    </SettingsSection>
  );
}

// Nothing acts on the kill switch or on custom DNS servers yet (connect uses
// the relay's DNS), so both rows are shown but take no input; the stored
// values go along unchanged with every save.
function SecurityTab() {
  return (
    <>
      <SettingsSection title="Protection">
        <ToggleRow
          label="Kill Switch"
          description="Block all internet if VPN connection drops"
          checked={preferences().kill_switch_enabled}
          onChange={(on) => updatePreference("kill_switch_enabled", on)}
          error={preferenceSaveError("kill_switch_enabled")}
          unavailable
        />
      </SettingsSection>
      <SettingsSection title="DNS">
        <TextInputRow
          label="Custom DNS Servers"
          placeholder="e.g. 1.1.1.1, 8.8.8.8"
          value={preferences().custom_dns ?? ""}
          onChange={(text) => updatePreference("custom_dns", text === "" ? null : text)}
          error={preferenceSaveError("custom_dns")}
          unavailable
        />
      </SettingsSection>
    </>
  );
}

function AccountTab() {
  const email = () => user()?.email ?? "";
  const initial = () => (email() ? email()[0].toUpperCase() : "U");

  const signOut = async () => {
    try {
      await logout();
      setUser(null);
    } catch (error) {
      console.error("Logout failed:", error);
    }
  };

  const checkUpdates = async () => {
    try {
      setUpdateInfo(await checkForUpdates());
    } catch (error) {
      console.error("Update check failed:", error);
    }
  };

  return (
    <div class="set-account">
      <SettingsSection title="Profile">
        <div class="set-profile">
          <span class="set-avatar">{initial()}</span>
          <span class="set-email" title={email()}>
            {email()}
          </span>
        </div>
        <button type="button" class="set-signout" onClick={() => void signOut()}>
          Sign Out
        </button>
      </SettingsSection>
      <div class="set-account-side">
        <SettingsSection title="Application">
          <div class="set-app">
            <span class="set-row-label">Quorvel</span>
            <span class="set-row-description" data-testid="app-version">
              Version {APP_VERSION}
            </span>
          </div>
        </SettingsSection>
        <SettingsSection title="Updates">
          <div class="set-row set-action-row">
            <span class="set-row-text">
              <span class="set-row-label">Software Updates</span>
              <span class="set-row-description" data-testid="update-line">
                {updateInfo()?.update_available ? `v${updateInfo()?.latest_version} available` : "You're up to date"}
              </span>
            </span>
            <button type="button" class="set-button" onClick={() => void checkUpdates()}>
              Check for Updates
            </button>
          </div>
        </SettingsSection>
      </div>
    </div>
  );
}

export function SettingsView() {
  markPainted("settings");
  const [tab, setTab] = createSignal<TabKey>("connection");
  const [interfaces, setInterfaces] = createSignal<NetworkInterface[]>([]);
  const [channels, setChannels] = createSignal<ChannelStatus[]>([]);
  let open = true;

  const poll = async () => {
    if (!pageVisible()) return;
    try {
      const found = await getLocalInterfaces();
      if (open) setInterfaces(found);
    } catch {
      // The last list stays.
    }
    if (!isConnected()) {
      setChannels([]);
      return;
    }
    try {
      const live = await getBondingStatus();
      if (open) setChannels(live);
    } catch {
      // The last list stays.
    }
  };

  const toggleChannel = async (row: InterfaceRowData) => {
    try {
      await toggleChannelEnabled(row.id, !row.enabled);
    } catch {
      return;
    }
    await poll();
  };

  onMount(() => {
    // A change made before the stored preferences arrive is kept: the load
    // would otherwise put the old value back on screen after it was saved.
    const edits = preferenceEdits();
    loadPreferences().then(
      (loaded) => {
        if (open && preferenceEdits() === edits) preferencesLoaded(loaded);
      },
      () => {},
    );
    void poll();
    const timer = setInterval(() => void poll(), isMobile ? MOBILE_POLL_MS : POLL_MS);
    loadAdblock();
    onCleanup(() => {
      open = false;
      clearInterval(timer);
    });
  });

  const rows = createMemo(() => interfaceRows(isConnected(), channels(), interfaces()));

  return (
    <section class="set-view" aria-label="Preferences" data-testid="settings-view">
      <div class="set-tabs no-scrollbar" role="tablist">
        <For each={TABS}>
          {([key, label]) => (
            <button
              type="button"
              role="tab"
              class="set-tab"
              aria-selected={tab() === key}
              data-testid={`tab-${key}`}
              onClick={() => setTab(key)}
            >
              {label}
            </button>
          )}
        </For>
      </div>
      <div class="set-content" role="tabpanel">
        <div class="set-grid">
          <Switch>
            <Match when={tab() === "connection"}>
              <ConnectionTab rows={rows()} onToggle={(row) => void toggleChannel(row)} />
            </Match>
            <Match when={tab() === "system"}>
              <SystemTab />
            </Match>
            <Match when={tab() === "adblock"}>
              <AdblockTab />
            </Match>
            <Match when={tab() === "appearance"}>
              <AppearanceTab />
            </Match>
            <Match when={tab() === "security"}>
              <SecurityTab />
            </Match>
            <Match when={tab() === "account"}>
              <AccountTab />
            </Match>
          </Switch>
        </div>
      </div>
    </section>
  );
}
