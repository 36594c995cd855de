// The window's own title bar: the window has no OS frame, so this bar is
// where the user moves, maximizes, restores, minimizes and closes it.
import { createSignal, onCleanup, onMount, Show } from "solid-js";
import { appWindow } from "../bridge";

const buttonClass =
  "flex h-full w-12 items-center justify-center text-[var(--color-text-dim)] outline-none transition-colors";

export function TitleBar() {
  const [maximized, setMaximized] = createSignal(false);
  const refresh = () =>
    appWindow.isMaximized().then(
      (value) => setMaximized(Boolean(value)),
      (error) => console.error("Failed to read the window state:", error),
    );

  onMount(() => {
    void refresh();
    let unlisten: (() => void) | undefined;
    let gone = false;
    void appWindow.onResized(() => void refresh()).then((fn) => (gone ? fn() : (unlisten = fn)));
    onCleanup(() => {
      gone = true;
      unlisten?.();
    });
  });

  const run = (op: () => Promise<unknown>) => () =>
    void op().catch((error) => console.error("Window operation failed:", error));

  return (
    <header
      class="relative z-50 flex h-8 shrink-0 select-none items-stretch border-b border-[var(--color-border)] bg-[var(--color-surface)]"
      data-testid="title-bar"
    >
      <div data-drag-region class="flex flex-1 items-center px-4">
        <span class="pointer-events-none font-mono text-[10px] font-bold uppercase tracking-widest text-[var(--color-text-dim)]">
          Quorvel
        </span>
      </div>
      <button
        type="button"
        class={`${buttonClass} hover:bg-[var(--color-surface-hover)] focus-visible:bg-[var(--color-surface-hover)]`}
        aria-label="Minimize window"
        title="Minimize"
        onClick={run(appWindow.minimize)}
      >
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M0 5h10" stroke="currentColor" stroke-width="1" />
        </svg>
      </button>
      <button
        type="button"
        class={`${buttonClass} hover:bg-[var(--color-surface-hover)] focus-visible:bg-[var(--color-surface-hover)]`}
        aria-label={maximized() ? "Restore down window" : "Maximize window"}
        title={maximized() ? "Restore Down" : "Maximize"}
        onClick={run(() => (maximized() ? appWindow.unmaximize() : appWindow.maximize()))}
      >
        <Show
          when={maximized()}
          fallback={
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
              <rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" />
            </svg>
          }
        >
          <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
            <rect x="0.5" y="2.5" width="7" height="7" fill="none" stroke="currentColor" />
            <path d="M2.5 2.5V0.5h7v7h-2" fill="none" stroke="currentColor" />
          </svg>
        </Show>
      </button>
      <button
        type="button"
        class={`${buttonClass} hover:bg-red-600 hover:text-white focus-visible:bg-red-600 focus-visible:text-white`}
        aria-label="Close window"
        title="Close"
        onClick={run(appWindow.close)}
      >
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M0 0l10 10M10 0L0 10" stroke="currentColor" stroke-width="1" />
        </svg>
      </button>
    </header>
  );
}
