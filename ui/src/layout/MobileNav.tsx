// The bottom bar that replaces the side bar below 768 px of window width.
import { For } from "solid-js";
import { A, useLocation } from "@solidjs/router";
import { GearIcon, GlobeIcon, ServersIcon } from "./icons";
import { isActive, NAV_ENTRIES } from "./nav";

const MOBILE_ICONS = { "/": GlobeIcon, "/servers": ServersIcon, "/settings": GearIcon } as const;

export function MobileNav() {
  const location = useLocation();
  return (
    <nav
      aria-label="Mobile primary"
      data-testid="mobile-nav"
      class="flex justify-around border-t border-[var(--color-border)] bg-[var(--color-surface)] px-4 pb-6 pt-3 md:hidden"
    >
      <For each={NAV_ENTRIES}>
        {(entry) => {
          const active = () => isActive(entry.path, location.pathname);
          const Icon = MOBILE_ICONS[entry.path];
          return (
            <A
              href={entry.path}
              class="flex flex-col items-center gap-1 font-mono text-[9px] font-bold uppercase"
              classList={{ "text-[var(--color-accent)]": active(), "text-[var(--color-text-dim)]": !active() }}
              aria-current={active() ? "page" : undefined}
              end={entry.path === "/"}
              activeClass=""
              inactiveClass=""
            >
              <Icon size={22} />
              <span>{entry.mobileLabel}</span>
            </A>
          );
        }}
      </For>
    </nav>
  );
}
