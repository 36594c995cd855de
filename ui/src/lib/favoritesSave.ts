// The favourites file's one writer on the page side: a star shows its change
// at once; a save that fails puts the stored list back and keeps its error
// for the server whose star was pressed.
import { createSignal } from "solid-js";
import { saveFavorites } from "../commands";
import { favorites, setFavorites } from "../store";
import { storedValue } from "./latestSave";
import { toggledFavorites } from "./serverList";

const file = storedValue<string[], string>({
  initial: favorites(),
  save: (ids) => saveFavorites(ids),
  show: setFavorites,
  consoleText: "Failed to save favorites:",
});

// How many stars were pressed on this page so far; a load that began before
// a star must not put the older stored list back over it.
const [edits, setEdits] = createSignal(0);
export const favoriteEdits = edits;

// Shows what a load returned and remembers it as the stored list.
export const favoritesLoaded = (ids: string[]) => file.loaded(ids);

// The text of the last failed save, for the server `id` only.
export function favoriteSaveError(id: string): string | null {
  const failed = file.failure();
  return failed && failed.where === id ? failed.message : null;
}

export function toggleFavorite(id: string) {
  const next = toggledFavorites(favorites(), id);
  setFavorites(next);
  setEdits(edits() + 1);
  file.change(next, id);
}
