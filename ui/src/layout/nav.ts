// The three places of the frame, as the side bar and the bottom bar name them.

export interface NavEntry {
  path: "/" | "/servers" | "/settings";
  sidebarLabel: string;
  mobileLabel: string;
}

export const NAV_ENTRIES: readonly NavEntry[] = [
  { path: "/", sidebarLabel: "Dashboard", mobileLabel: "Home" },
  { path: "/servers", sidebarLabel: "Global Servers", mobileLabel: "Servers" },
  { path: "/settings", sidebarLabel: "Preferences", mobileLabel: "Settings" },
];

// "/" is active only on itself; the others on every path below them.
export function isActive(entryPath: string, locationPath: string): boolean {
  return entryPath === "/" ? locationPath === "/" : locationPath.startsWith(entryPath);
}

// Windows narrower than this get the bottom bar instead of the side bar.
export const DESKTOP_MIN_WIDTH = 768;
