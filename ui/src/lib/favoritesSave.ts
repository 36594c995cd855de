// The favourites file's one writer on the page side: a star shows its change
// at once; a save that fails puts the stored list back and keeps its error
// for the server whose star was pressed.
//
// The rows (and their stars) can be on screen before the stored list has been
// read. A star pressed then is not saved yet: saved, it would store a list
// without the favourites the file holds. It is laid over the list the read
// returns, and that is saved.
import { loadFavorites, saveFavorites } from "../commands";
import { favorites, setFavorites } from "../store";
import { storedValue } from "./latestSave";
import { toggledFavorites } from "./serverList";

const file = storedValue<string[], string>({
  initial: favorites(),
  save: (ids) => saveFavorites(ids),
  show: setFavorites,
  consoleText: "Failed to save favorites:",
});

// A press as the user left it: the server is a favourite or it is not.
interface Star {
  id: string;
  on: boolean;
}

// The stars pressed while the read is out, in order; null while none is out.
let unread: Star[] | null = null;
let reading: Promise<void> | null = null;

const withStar = (ids: string[], star: Star) =>
  ids.includes(star.id) === star.on ? ids : toggledFavorites(ids, star.id);

const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((id, i) => id === b[i]);

// Reads the stored list and shows it with the stars pressed meanwhile, saving
// those; it runs to its end also when the page that asked for it is left.
export function loadStoredFavorites(): Promise<void> {
  if (reading) return reading;
  const stars: Star[] = [];
  unread = stars;
  reading = (async () => {
    let read: string[] | null = null;
    try {
      // A save still on its way could otherwise land after the read.
      await file.idle();
      read = await loadFavorites();
    } catch {
      // Without the stored list, the stars go on what was last stored.
    }
    unread = null;
    reading = null;
    if (read) file.loaded(read);
    if (stars.length === 0) return;
    const base = file.stored();
    const next = stars.reduce(withStar, base);
    setFavorites(next);
    if (!sameList(next, base)) file.change(next, stars[stars.length - 1]!.id);
  })();
  return reading;
}

// The text of the last failed save, for the server `id` only.
export function favoriteSaveError(id: string): string | null {
  const failed = file.failure();
  return failed && failed.where === id ? failed.message : null;
}

export function toggleFavorite(id: string) {
  const next = toggledFavorites(favorites(), id);
  setFavorites(next);
  if (unread) unread.push({ id, on: next.includes(id) });
  else file.change(next, id);
}
