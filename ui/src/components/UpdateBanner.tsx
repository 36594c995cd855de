// The strip under the title bar that offers a newer version: download with
// live progress, then hand the installer over, or dismiss for this run.
import { createSignal, Show } from "solid-js";
import { listen } from "../bridge";
import { downloadUpdate, installUpdate } from "../commands";
import { errorText } from "../lib/format";
import {
  setUpdateDismissed,
  setUpdateDownloadedPath,
  setUpdateDownloading,
  setUpdateProgress,
  updateDismissed,
  updateDownloadedPath,
  updateDownloading,
  updateInfo,
  updateProgress,
} from "../store";
import type { DownloadProgress } from "../types";

const buttonClass = "px-3 py-1.5 font-mono text-[10px] font-bold uppercase text-white";

export function UpdateBanner() {
  const [error, setError] = createSignal<string | null>(null);
  const visible = () => {
    const info = updateInfo();
    return Boolean(info && info.update_available && !updateDismissed());
  };
  const percent = () => updateProgress()?.percent ?? 0;

  const download = async () => {
    const info = updateInfo();
    if (!info) return;
    setError(null);
    setUpdateDownloading(true);
    setUpdateProgress({ downloaded_bytes: 0, total_bytes: info.file_size, percent: 0 });
    let unlisten: (() => void) | undefined;
    try {
      unlisten = await listen<DownloadProgress>("update-download-progress", (e) => setUpdateProgress(e.payload));
      const path = await downloadUpdate(info.download_url, info.file_name);
      setUpdateDownloadedPath(path);
    } catch (e) {
      setError("Download failed: " + errorText(e));
    } finally {
      setUpdateDownloading(false);
      unlisten?.();
    }
  };

  const install = async () => {
    const path = updateDownloadedPath();
    if (!path) return;
    setError(null);
    try {
      await installUpdate(path);
    } catch (e) {
      setError("Install failed: " + errorText(e));
    }
  };

  return (
    <Show when={visible()}>
      <div
        class="flex flex-wrap items-center gap-3 border-b border-[var(--color-accent)] bg-[#3b82f6]/10 px-4 py-2.5 font-mono text-xs"
        role="status"
        data-testid="update-banner"
      >
        <div class="min-w-[200px] flex-1">
          <span class="text-[10px] uppercase text-[var(--color-accent)]">Update Available</span>{" "}
          <span class="opacity-80">v{updateInfo()?.latest_version}</span>
        </div>
        <Show when={error()}>
          <span class="text-[11px] text-[var(--color-danger)]" data-testid="update-error">
            {error()}
          </span>
        </Show>
        <Show when={updateDownloading()}>
          <div class="h-1.5 w-[120px] overflow-hidden bg-white/10" data-testid="update-progress">
            <div
              class="h-full bg-[var(--color-accent)] transition-[width] duration-200"
              data-testid="update-progress-fill"
              style={{ width: `${percent()}%` }}
            />
          </div>
          <span class="text-[10px] tabular-nums opacity-70" data-testid="update-percent">
            {Math.round(percent())}%
          </span>
        </Show>
        <Show
          when={updateDownloadedPath()}
          fallback={
            <button
              type="button"
              class={`${buttonClass} bg-[var(--color-accent)]`}
              classList={{ "cursor-wait opacity-60": updateDownloading() }}
              disabled={updateDownloading()}
              onClick={() => void download()}
            >
              {updateDownloading() ? "Downloading..." : "Download"}
            </button>
          }
        >
          <button type="button" class={`${buttonClass} bg-[var(--color-success)]`} onClick={() => void install()}>
            Install &amp; Restart
          </button>
        </Show>
        <button
          type="button"
          class="px-1 text-base leading-none opacity-70 hover:opacity-100"
          title="Dismiss"
          aria-label="Dismiss"
          onClick={() => setUpdateDismissed(true)}
        >
          ×
        </button>
      </div>
    </Show>
  );
}
