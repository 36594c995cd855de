// The settings view's place in the frame.
import { APP_VERSION } from "../config";

export function SettingsView() {
  return (
    <section class="p-6" aria-labelledby="settings-title" data-testid="settings-view">
      <h1 id="settings-title" class="font-mono text-sm font-bold uppercase tracking-widest text-[var(--color-text-dim)]">
        Preferences
      </h1>
      <p class="mt-4 font-mono text-xs text-[var(--color-text-dim)]" data-testid="app-version">
        Quorvel v{APP_VERSION}
      </p>
    </section>
  );
}
