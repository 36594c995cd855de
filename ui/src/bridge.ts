// The page's only link to the native side. Program commands and window
// operations are posted to the web view's two script-message handlers and
// answered with a JSON value or rejected with the core's error text; the
// core's events arrive as the DOM event "quorvel:event" with the detail
// {event, payload}.
//
//   const user = await invoke("get_auth_state", {});
//   const stop = await listen("force-logout", () => ...);
//   await appWindow.minimize();

export type EventHandler<T = unknown> = (event: { event: string; payload: T }) => void;
export type UnlistenFn = () => void;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

const COMMAND_HANDLER = "quorvel";
const SHELL_HANDLER = "quorvelShell";
export const EVENT_NAME = "quorvel:event";
// The shell's own event for a moved, resized, maximized or restored window.
export const WINDOW_RESIZED = "shell:window-resized";

function handler(name: string): MessageHandler {
  const found = window.webkit?.messageHandlers?.[name];
  if (!found) throw "The native bridge is not available";
  return found;
}

// WebKit rejects with an Error object whose message is the core's text; the
// page sees the text itself.
function rejectionText(error: unknown): unknown {
  return error instanceof Error || (error && typeof (error as Error).message === "string")
    ? (error as Error).message
    : error;
}

async function post(name: string, message: unknown): Promise<unknown> {
  try {
    return await handler(name).postMessage(message);
  } catch (error) {
    throw rejectionText(error);
  }
}

// Calls the program command `cmd` with one argument object.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return post(COMMAND_HANDLER, { cmd, args }) as Promise<T>;
}

// Registers `fn` for the event `name`; the promise gives the function that
// removes it again. The shell is told that this page listens to `name`: the
// tray's actions wait in the shell for a page that hears them (one sent
// while the page loaded again after its web process ended is not lost).
// Without a shell (a plain browser) the word goes nowhere.
export function listen<T = unknown>(name: string, fn: EventHandler<T>): Promise<UnlistenFn> {
  const listener = (e: Event) => {
    const detail = (e as CustomEvent).detail as { event?: string; payload?: T } | null;
    if (detail && detail.event === name) fn({ event: name, payload: detail.payload as T });
  };
  window.addEventListener(EVENT_NAME, listener);
  post(SHELL_HANDLER, { op: "event:listen", event: name }).catch(() => undefined);
  return Promise.resolve(() => window.removeEventListener(EVENT_NAME, listener));
}

function windowOperation<T = void>(command: string): Promise<T> {
  return post(SHELL_HANDLER, { op: `window:${command}` }) as Promise<T>;
}

// The operations the page's title bar uses on its own window.
export const appWindow = {
  isMaximized: () => windowOperation<boolean>("is-maximized"),
  minimize: () => windowOperation("minimize"),
  maximize: () => windowOperation("maximize"),
  unmaximize: () => windowOperation("unmaximize"),
  toggleMaximize: () => windowOperation("toggle-maximize"),
  close: () => windowOperation("close"),
  startDragging: () => windowOperation("start-dragging"),
  onResized: (fn: () => void) => listen(WINDOW_RESIZED, () => fn()),
};

// Elements with the attribute data-drag-region move the window when the
// pointer moves with the primary button held down, and maximize or restore it
// on a double press. The move starts only once the pointer moves: a window
// manager that takes the pointer for the move on the first press would
// otherwise swallow the second press of a double press. Children that should
// not drag ignore the pointer (pointer-events: none) or are buttons.
export const DRAG_THRESHOLD_PX = 3;

export function installDragRegion(doc: Document = document): () => void {
  let pressed: { x: number; y: number } | null = null;
  const report = (op: Promise<unknown>) => op.catch((error) => console.error("Window operation failed:", error));
  const onPress = (e: MouseEvent) => {
    pressed = null;
    if (e.button !== 0) return;
    const target = e.target as Element | null;
    if (!target || !target.hasAttribute?.("data-drag-region")) return;
    e.preventDefault();
    // Every second press of a run of quick presses toggles, so a quick
    // maximize-and-restore works too.
    if (e.detail >= 2 && e.detail % 2 === 0) {
      void report(appWindow.toggleMaximize());
    } else {
      pressed = { x: e.screenX, y: e.screenY };
    }
  };
  const onMove = (e: MouseEvent) => {
    if (!pressed) return;
    if ((e.buttons & 1) === 0) {
      pressed = null;
      return;
    }
    if (Math.abs(e.screenX - pressed.x) + Math.abs(e.screenY - pressed.y) < DRAG_THRESHOLD_PX) return;
    pressed = null;
    void report(appWindow.startDragging());
  };
  const onRelease = () => {
    pressed = null;
  };
  doc.addEventListener("mousedown", onPress);
  doc.addEventListener("mousemove", onMove);
  doc.addEventListener("mouseup", onRelease);
  return () => {
    doc.removeEventListener("mousedown", onPress);
    doc.removeEventListener("mousemove", onMove);
    doc.removeEventListener("mouseup", onRelease);
  };
}
