// The desktop navigation beside the main area (windows of 768 px and wider).
import { createSignal, For, Match, Show, Switch } from "solid-js";
import { useLocation, useNavigate } from "@solidjs/router";
import { logout } from "../commands";
import { connectionState, isConnected, setUser, user } from "../store";
import { ChevronRightIcon, GearIcon, GlobeIcon, RingIcon, SignOutIcon, TilesIcon } from "./icons";
import { isActive, NAV_ENTRIES } from "./nav";

const SIDEBAR_ICONS = { "/": TilesIcon, "/servers": GlobeIcon, "/settings": GearIcon } as const;

export function Sidebar() {
  const [collapsed, setCollapsed] = createSignal(true);
  const [overSidebar, setOverSidebar] = createSignal(false);
  const [overToggle, setOverToggle] = createSignal(false);
  const location = useLocation();
  const navigate = useNavigate();

  const glowState = () => (isConnected() ? "connected" : connectionState() === "connecting" ? "connecting" : "idle");
  const toggleOpacity = () => (overToggle() ? "opacity-100" : overSidebar() ? "opacity-40" : "opacity-0");
  const email = () => user()?.email || "";

  const signOut = async () => {
    try {
      await logout();
      setUser(null);
    } catch (error) {
      console.error("Logout failed:", error);
    }
  };

  return (
    <nav
      aria-label="Desktop primary"
      data-testid="sidebar"
      class="relative hidden shrink-0 flex-col border-r border-[var(--color-border)] bg-[var(--color-surface)] transition-[width] duration-300 md:flex"
      classList={{ "w-[68px]": collapsed(), "w-[288px]": !collapsed() }}
      onMouseEnter={() => setOverSidebar(true)}
      onMouseLeave={() => setOverSidebar(false)}
    >
      <div class="sidebar-glow pointer-events-none absolute inset-x-0 top-0 h-48 opacity-[0.03]" data-state={glowState()} />

      <button
        type="button"
        class={`absolute -right-3.5 top-4 z-10 flex h-7 w-7 items-center justify-center border border-[var(--color-border)] bg-[var(--color-surface)] text-[var(--color-text-dim)] transition-opacity ${toggleOpacity()}`}
        aria-label={collapsed() ? "Expand sidebar" : "Collapse sidebar"}
        title={collapsed() ? "Expand sidebar" : "Collapse sidebar"}
        onMouseEnter={() => setOverToggle(true)}
        onMouseLeave={() => setOverToggle(false)}
        onClick={() => setCollapsed(!collapsed())}
      >
        <span class="transition-transform duration-300" classList={{ "rotate-180": !collapsed() }}>
          <ChevronRightIcon />
        </span>
      </button>

      <div class="relative flex flex-col gap-1 px-[14px] pt-14">
        <For each={NAV_ENTRIES}>
          {(entry) => {
            const active = () => isActive(entry.path, location.pathname);
            const Icon = SIDEBAR_ICONS[entry.path];
            return (
              <button
                type="button"
                class="flex items-center gap-3 border font-mono text-[13px] uppercase transition-opacity"
                classList={{
                  "font-semibold bg-[var(--color-surface-hover)] border-[var(--color-border)] text-[var(--color-text)]":
                    active(),
                  "border-transparent opacity-80 hover:opacity-100 text-[var(--color-text-dim)]": !active(),
                }}
                aria-current={active() ? "page" : undefined}
                title={collapsed() ? entry.sidebarLabel : undefined}
                onClick={() => navigate(entry.path)}
              >
                <span
                  class="flex h-8 w-8 shrink-0 items-center justify-center border"
                  classList={{
                    "bg-[var(--color-surface)] border-[var(--color-border)] text-[var(--color-accent)]": active(),
                    "border-transparent": !active(),
                  }}
                >
                  <Icon />
                </span>
                <Show when={!collapsed()}>
                  <span class="truncate">{entry.sidebarLabel}</span>
                </Show>
              </button>
            );
          }}
        </For>
      </div>

      <div class="flex-1" />

      <Show when={!collapsed()}>
        <div class="px-[14px] pb-3">
          <Switch>
            <Match when={isConnected()}>
              <div class="border border-[var(--color-border)] p-3" data-testid="connection-card">
                <div class="font-mono text-[10px] uppercase text-[var(--color-text-dim)]">Signal Strength</div>
                <div class="mt-2 flex items-end gap-1">
                  <span class="h-3 w-1.5 bg-emerald-500" />
                  <span class="h-4 w-1.5 bg-emerald-500" />
                  <span class="h-5 w-1.5 bg-emerald-500" />
                  <span class="h-6 w-1.5 bg-emerald-500" />
                </div>
                <div class="mt-2 font-mono text-[10px] uppercase text-[var(--color-text-dim)]">Latency</div>
                <div class="font-mono text-sm">
                  24ms <span class="text-emerald-400">Excellent</span>
                </div>
              </div>
            </Match>
            <Match when={connectionState() !== "connecting"}>
              <div
                class="flex min-h-[98px] flex-col items-center justify-center gap-2 border border-[var(--color-border)] opacity-40"
                data-testid="connection-card"
              >
                <RingIcon />
                <span class="font-mono text-[11px] uppercase">Disconnected</span>
              </div>
            </Match>
          </Switch>
        </div>
      </Show>

      <div class="group relative flex items-center gap-3 border-t border-[var(--color-border)] p-[14px]">
        <div class="flex h-10 w-10 shrink-0 items-center justify-center border border-[var(--color-border)] bg-[var(--color-surface-hover)] font-mono font-bold">
          {(email().charAt(0) || "U").toUpperCase()}
        </div>
        <Show when={!collapsed()}>
          <span class="max-w-[120px] truncate text-[13px]">{email() || "Guest User"}</span>
          <button
            type="button"
            class="ml-auto text-red-500 opacity-0 transition-opacity group-hover:opacity-100"
            aria-label="Sign Out"
            title="Sign Out"
            onClick={() => void signOut()}
          >
            <SignOutIcon />
          </button>
        </Show>
      </div>
    </nav>
  );
}
