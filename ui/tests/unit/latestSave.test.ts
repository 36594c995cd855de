import { describe, expect, it, vi } from "vitest";
import { storedValue } from "../../src/lib/latestSave";

// A file stand-in whose saves end when the test says so.
function file(initial: number) {
  const sent: number[] = [];
  const pending: Array<{ ok: () => void; fail: (e: unknown) => void }> = [];
  let shown = initial;
  const value = storedValue<number, string>({
    initial,
    save: (v) => {
      sent.push(v);
      return new Promise<void>((ok, fail) => pending.push({ ok, fail }));
    },
    show: (v) => (shown = v),
    consoleText: "Failed to save:",
  });
  const change = (v: number, where: string) => {
    shown = v;
    value.change(v, where);
  };
  return { value, sent, pending, change, shown: () => shown };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("stored value saves", () => {
  it("keeps one save in flight and sends only the newest waiting value", async () => {
    const f = file(0);
    f.change(1, "a");
    f.change(2, "b");
    f.change(3, "c");
    expect(f.sent).toEqual([1]);
    f.pending.shift()!.ok();
    await tick();
    expect(f.sent).toEqual([1, 3]);
    expect(f.value.failure()).toBeNull();
  });

  it("a failed save shows the stored value again, drops what waited on it and keeps the error for its control", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const f = file(0);
    f.value.loaded(5);
    f.change(6, "a");
    f.pending.shift()!.ok();
    await tick();
    f.change(7, "a");
    f.change(8, "b");
    f.pending.shift()!.fail("Cannot write x.json: No space left on device");
    await tick();
    expect(f.shown()).toBe(6);
    expect(f.sent).toEqual([6, 7]);
    expect(f.value.failure()).toEqual({ where: "b", message: "Cannot write x.json: No space left on device" });
    expect(error).toHaveBeenCalledWith("Failed to save:", "Cannot write x.json: No space left on device");
    // The next change clears the error; its save goes out on its own.
    f.change(9, "a");
    expect(f.value.failure()).toBeNull();
    expect(f.sent).toEqual([6, 7, 9]);
    error.mockRestore();
  });
});
