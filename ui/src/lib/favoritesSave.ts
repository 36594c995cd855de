// The favourites file's one writer on the page side: a star shows its change
// at once; a save that fails puts the stored list back and keeps its error
// for the server whose star was pressed.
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
  file.change(next, id);
}
