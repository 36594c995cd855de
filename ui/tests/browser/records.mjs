// Records the browser scenarios' scripted core answers with.
export const USER = { id: "2c1f0d4e-8a51-4d6e-9f2a-0b8a4e1c7d3f", email: "ada@example.com" };

// The stored preferences: the eight keys, defaults as a fresh install has
// them, with `fields` over them.
export function preferences(fields = {}) {
  return {
    auto_connect_on_launch: false,
    launch_on_startup: false,
    kill_switch_enabled: false,
    notifications_enabled: true,
    custom_dns: null,
    minimize_to_tray_on_close: true,
    bonding_mode: "None",
    theme: "dark",
    ...fields,
  };
}

export const NO_UPDATE = { update_available: false, latest_version: "0.1.3", download_url: "", file_name: "", file_size: 0 };

export const FULL = (name) => `Cannot write ${name}: No space left on device`;

// A per-user file as the core keeps it: loads answer the stored content,
// saves fail while the disk is full and store the value otherwise.
export function scriptedFile(name, content, { full = false } = {}) {
  const file = { content, full, saves: 0 };
  file.load = () => file.content;
  file.save = (value) => {
    file.saves++;
    if (file.full) return { error: FULL(name) };
    file.content = value;
    return null;
  };
  return file;
}
