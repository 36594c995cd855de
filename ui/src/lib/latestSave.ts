// Saves of one per-user file from the page. One save is in flight at a time:
// a value handed over while a save runs waits, and only the newest waiting
// value is sent once that save has ended, so a slow save can never land
// after a newer one.
//
// The page shows a change at once. When its save fails, nothing of what is
// on screen reached the file: the view goes back to the value last stored
// (loaded or saved), the waiting value (built on the failed one) is dropped,
// and the error is kept for the control where the change was made.
import { createSignal } from "solid-js";
import { errorText } from "./format";

export interface SaveFailure<W> {
  where: W;
  message: string;
}

export interface StoredValue<T, W> {
  // A change made at `where`: shown at once (by the caller) and saved.
  change(next: T, where: W): void;
  // The file's content as a load returned it.
  loaded(value: T): void;
  // The last save failure, until the next change or successful save.
  failure(): SaveFailure<W> | null;
  // The value last stored (loaded or saved).
  stored(): T;
  // Resolves once no save is running or waiting.
  idle(): Promise<void>;
}

export function storedValue<T, W>(options: {
  initial: T;
  save: (value: T) => Promise<unknown>;
  show: (value: T) => void;
  consoleText: string;
}): StoredValue<T, W> {
  let stored = options.initial;
  let running = false;
  let waiting: { value: T; where: W } | null = null;
  let idlers: Array<() => void> = [];
  const [failure, setFailure] = createSignal<SaveFailure<W> | null>(null);

  const run = async (value: T, where: W) => {
    running = true;
    let failed = false;
    try {
      await options.save(value);
      stored = value;
    } catch (error) {
      failed = true;
      console.error(options.consoleText, error);
      const latest = waiting?.where ?? where;
      waiting = null;
      options.show(stored);
      setFailure({ where: latest, message: errorText(error) });
    } finally {
      running = false;
    }
    if (!failed && waiting) {
      const next = waiting;
      waiting = null;
      void run(next.value, next.where);
      return;
    }
    const ended = idlers;
    idlers = [];
    ended.forEach((resolve) => resolve());
  };

  return {
    change(next, where) {
      setFailure(null);
      if (running) waiting = { value: next, where };
      else void run(next, where);
    },
    loaded(value) {
      stored = value;
      options.show(value);
    },
    failure,
    stored: () => stored,
    idle: () => (running ? new Promise<void>((resolve) => idlers.push(resolve)) : Promise.resolve()),
  };
}
