// The preferences file's one writer on the page side: every change goes
// through here, so at most one save of the file is in flight, and a failed
// save puts the stored object back on screen with its error beside the
// control that was changed.
import { createSignal } from "solid-js";
import { savePreferences } from "../commands";
import { preferences, setPreferences } from "../store";
import type { Preferences } from "../types";
import { storedValue } from "./latestSave";

const file = storedValue<Preferences, keyof Preferences>({
  initial: preferences(),
  save: (prefs) => savePreferences(prefs),
  show: setPreferences,
  consoleText: "Failed to save preferences:",
});

// How many changes were made on this page so far; a load that began before
// a change must not put the older stored object back over it.
const [edits, setEdits] = createSignal(0);
export const preferenceEdits = edits;

// Shows what a load returned and remembers it as the stored object.
export const preferencesLoaded = (loaded: Preferences) => file.loaded(loaded);

// The text of the last failed save, for the control of `key` only.
export function preferenceSaveError(key: keyof Preferences): string | null {
  const failed = file.failure();
  return failed && failed.where === key ? failed.message : null;
}

// Replaces one key, shows the new object at once and saves it whole.
export function updatePreference<K extends keyof Preferences>(key: K, value: Preferences[K]) {
  const next = { ...preferences(), [key]: value };
  setPreferences(next);
  setEdits(edits() + 1);
  file.change(next, key);
}
