// The frame around the routed view: title bar, update banner, side bar and
// main area, and the bottom bar for narrow windows.
import type { JSX } from "solid-js";
import { UpdateBanner } from "../components/UpdateBanner";
import { MobileNav } from "./MobileNav";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";

export function AppLayout(props: { children?: JSX.Element }) {
  return (
    <div class="flex h-screen flex-col">
      <TitleBar />
      <UpdateBanner />
      <div class="flex min-h-0 flex-1 overflow-hidden">
        <Sidebar />
        <main class="min-w-0 flex-1 overflow-y-auto overflow-x-hidden">{props.children}</main>
      </div>
      <div class="shrink-0">
        <MobileNav />
      </div>
    </div>
  );
}
