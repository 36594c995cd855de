// One save in flight per file: a value handed over while a save runs waits,
// and only the newest waiting value is sent once that save has ended, so a
// slow save can never land after a newer one.
export type Save<T> = (value: T) => Promise<unknown>;

export function latestOnly<T>(save: Save<T>, onError: (error: unknown) => void) {
  let running = false;
  let waiting: { value: T } | null = null;

  const run = async (value: T) => {
    running = true;
    try {
      await save(value);
    } catch (error) {
      onError(error);
    } finally {
      running = false;
    }
    if (waiting) {
      const next = waiting.value;
      waiting = null;
      void run(next);
    }
  };

  return (value: T) => {
    if (running) waiting = { value };
    else void run(value);
  };
}
