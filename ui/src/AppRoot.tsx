// The root of the page: restores the session, loads the preferences, checks
// for an update, follows the core's events (starting from the connection
// state the core holds), refreshes the token and the theme, and shows the
// spinner, the sign-in screen or the frame.
import { Match, onCleanup, onMount, Switch, type JSX } from "solid-js";
import { listen, type UnlistenFn } from "./bridge";
import {
  checkForUpdates,
  connect,
  disconnect,
  getAuthState,
  getConnectionStatus,
  loadPreferences,
  logout,
  refreshAuthToken,
} from "./commands";
import { AppLayout } from "./layout/AppLayout";
import { TitleBar } from "./layout/TitleBar";
import { errorText } from "./lib/format";
import { preferencesLoaded } from "./lib/preferencesSave";
import { DARK_QUERY, followTheme } from "./lib/theme";
import {
  authLoading,
  preferences,
  selectedServerId,
  setAuthLoading,
  setConnectionState,
  setRestoreFailure,
  setUpdateInfo,
  setUser,
  user,
} from "./store";
import type { ConnectionState } from "./types";
import { LoginScreen } from "./views/LoginScreen";

export const TOKEN_REFRESH_MS = 3_000_000;

async function restoreSession() {
  try {
    const restored = await getAuthState();
    if (restored) setUser(restored);
  } catch (error) {
    console.error("Auth restore failed:", error);
    setRestoreFailure(errorText(error));
  } finally {
    setAuthLoading(false);
  }
}

async function loadStartupPreferences() {
  try {
    preferencesLoaded(await loadPreferences());
  } catch (error) {
    console.error("Failed to load preferences on startup:", error);
  }
}

function checkUpdatesInBackground() {
  checkForUpdates().then(
    (info) => {
      setUpdateInfo(info);
      if (info.update_available) console.log("Update available: v" + info.latest_version);
    },
    (error) => console.error("Update check failed:", error),
  );
}

// State events seen by this page; a status read that an event overtook is
// older than what the page shows.
let stateEvents = 0;

// A page loaded while a tunnel runs (a reload, the window opened again)
// starts with the core's state, not the store's initial "disconnected".
// Asked only once the listener below exists, so no change can fall between
// the read and the listener; an event that arrives before the answer wins.
async function readConnectionState(stopped: () => boolean) {
  const seen = stateEvents;
  try {
    const status = await getConnectionStatus();
    if (!stopped() && stateEvents === seen && status && status.state !== undefined) setConnectionState(status.state);
  } catch (error) {
    console.error("Failed to read connection status:", error);
  }
}

async function listenToCore(): Promise<UnlistenFn[]> {
  const unlisten: UnlistenFn[] = [];
  unlisten.push(
    await listen<ConnectionState>("connection-state-changed", (e) => {
      stateEvents++;
      setConnectionState(e.payload);
    }),
  );
  unlisten.push(
    await listen("tray-connect", async () => {
      try {
        await connect(selectedServerId(), null);
      } catch (error) {
        console.error("Tray connect failed:", error);
      }
    }),
  );
  unlisten.push(
    await listen("tray-disconnect", async () => {
      try {
        await disconnect();
      } catch (error) {
        console.error("Tray disconnect failed:", error);
      }
    }),
  );
  unlisten.push(
    await listen<{ server_id?: string }>("tray-connect-to", async (e) => {
      try {
        await connect(e.payload?.server_id ?? null, null);
      } catch (error) {
        console.error("Tray connect-to failed:", error);
      }
    }),
  );
  unlisten.push(
    await listen("force-logout", async () => {
      console.warn("Session expired — logging out");
      try {
        await logout();
      } catch {
        // The user is signed out here whatever the core answers.
      }
      setUser(null);
    }),
  );
  return unlisten;
}

function Spinner() {
  return (
    <div class="flex min-h-0 flex-1 items-center justify-center" data-testid="auth-spinner">
      <div class="h-8 w-8 animate-spin rounded-full border-2 border-[var(--color-border)] border-t-[var(--color-accent)]" />
    </div>
  );
}

export function AppRoot(props: { children?: JSX.Element }) {
  const media = window.matchMedia(DARK_QUERY);
  onCleanup(followTheme(() => preferences().theme, media));

  onMount(() => {
    let stopped = false;
    let listeners: UnlistenFn[] = [];
    let timer: ReturnType<typeof setInterval> | undefined;
    onCleanup(() => {
      stopped = true;
      listeners.forEach((fn) => fn());
      if (timer !== undefined) clearInterval(timer);
    });
    void (async () => {
      await restoreSession();
      await loadStartupPreferences();
      checkUpdatesInBackground();
      const registered = await listenToCore();
      if (stopped) return registered.forEach((fn) => fn());
      listeners = registered;
      void readConnectionState(() => stopped);
      timer = setInterval(() => {
        if (!user()) return;
        refreshAuthToken().catch((error) => console.warn("Proactive token refresh failed:", error));
      }, TOKEN_REFRESH_MS);
    })();
  });

  // Without an OS frame the title bar is the only way to move or close the
  // window, so it stays above the spinner and the sign-in screen too.
  return (
    <Switch>
      <Match when={authLoading()}>
        <div class="flex h-screen flex-col">
          <TitleBar />
          <Spinner />
        </div>
      </Match>
      <Match when={!user()}>
        {/* The sign-in screen is dark whatever the theme; its title bar too. */}
        <div class="dark flex h-screen flex-col">
          <TitleBar />
          <LoginScreen />
        </div>
      </Match>
      <Match when={user()}>
        <AppLayout>{props.children}</AppLayout>
      </Match>
    </Switch>
  );
}
