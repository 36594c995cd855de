// The preferences file's one writer on the page side: every change goes
// through here, so at most one save of the file is in flight.
import { createSignal } from "solid-js";
import { savePreferences } from "../commands";
import { preferences, setPreferences } from "../store";
import type { Preferences } from "../types";
import { latestOnly } from "./latestSave";

export const queuePreferencesSave = latestOnly<Preferences>(
  (prefs) => savePreferences(prefs),
  (error) => console.error("Failed to save preferences:", error),
);

// How many changes were made on this page so far; a load that began before
// a change must not put the older stored object back over it.
const [edits, setEdits] = createSignal(0);
export const preferenceEdits = edits;

// Replaces one key, shows the new object at once and saves it whole.
export function updatePreference<K extends keyof Preferences>(key: K, value: Preferences[K]) {
  const next = { ...preferences(), [key]: value };
  setPreferences(next);
  setEdits(edits() + 1);
  queuePreferencesSave(next);
}
