// The server browser's favourites against a stored list that arrives late:
// ServersView rendered in jsdom over stand-in commands whose answers the
// test releases.
import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { relay } from "./servers";

// `file` is what favorites.json holds. A read answers what it held when the
// read arrived, once the test calls its entry of `reads`; a save stores its
// list at once, or when the test ends it if `savesHeld` is set.
const core = vi.hoisted(() => ({
  file: [] as string[],
  // The server list is held back unless `listHeld` is false.
  listHeld: true,
  lists: [] as Array<() => void>,
  reads: [] as Array<() => void>,
  saves: [] as string[][],
  savesHeld: false,
  saveEnds: [] as Array<(error?: Error) => void>,
}));

vi.mock("../../src/commands", () => ({
  fetchServers: () =>
    new Promise((resolve) => {
      const answer = () => resolve([relay("oslo"), relay("rome"), relay("bern")]);
      if (core.listHeld) core.lists.push(answer);
      else answer();
    }),
  pingServers: () => Promise.resolve([]),
  loadFavorites: () => {
    const held = core.file;
    return new Promise<string[]>((resolve) => core.reads.push(() => resolve(held)));
  },
  saveFavorites: (ids: string[]) => {
    core.saves.push(ids);
    const end = (error?: Error) => {
      if (error) throw error;
      core.file = ids;
    };
    if (!core.savesHeld) return Promise.resolve().then(() => end());
    return new Promise<void>((resolve, reject) =>
      core.saveEnds.push((error) => {
        try {
          end(error);
          resolve();
        } catch (e) {
          reject(e);
        }
      }));
  },
}));

const { ServersView } = await import("../../src/views/ServersView");
const { setFavorites, setServers } = await import("../../src/store");

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};
const star = (root: HTMLElement, id: string) =>
  root.querySelector<HTMLButtonElement>(`[data-testid="server-row"][data-server-id="${id}"] .srv-star`)!;
// Answers every read out now.
const answerReads = () => core.reads.splice(0).forEach((answer) => answer());
const starred = (root: HTMLElement) =>
  [...new Set([...root.querySelectorAll('[data-testid="server-row"]')]
    .filter((row) => row.querySelector('[aria-label="Unfavorite"]'))
    .map((row) => row.getAttribute("data-server-id")))];

describe("server browser favourites", () => {
  let dispose: (() => void) | null = null;
  const leave = () => {
    dispose?.();
    dispose = null;
    document.body.innerHTML = "";
  };
  afterEach(async () => {
    leave();
    core.lists.forEach((answer) => answer());
    answerReads();
    core.saveEnds.forEach((end) => end());
    await settle();
    Object.assign(core, { file: [], listHeld: true, lists: [], reads: [], saves: [], savesHeld: false, saveEnds: [] });
    setFavorites([]);
  });

  // The page opened with the dashboard's rows on screen and its own list
  // refresh still out.
  const open = async (stored?: string[]) => {
    if (stored) core.file = stored;
    setServers([relay("oslo"), relay("rome"), relay("bern")]);
    const root = document.createElement("div");
    document.body.append(root);
    dispose = render(() => <ServersView />, root);
    await settle();
    return root;
  };

  it("read the stored list without waiting for the server refresh", async () => {
    const root = await open(["rome"]);
    expect(core.lists).toHaveLength(1);
    expect(core.reads).toHaveLength(1);
    answerReads();
    await settle();
    expect(starred(root)).toEqual(["rome"]);
    star(root, "oslo").click();
    await settle();
    expect(core.saves).toEqual([["rome", "oslo"]]);
  });

  // Stars pressed before the stored list arrives: shown at once, saved only
  // on top of the list the read returns.
  it.each([
    { name: "a new favourite is appended", stored: ["rome", "bern"], press: ["oslo"],
      shown: ["oslo", "rome", "bern"], saved: [["rome", "bern", "oslo"]] },
    { name: "one the file already holds stays where it is", stored: ["rome", "oslo"], press: ["oslo"],
      shown: ["oslo", "rome"], saved: [] },
    { name: "starred and unstarred again comes off the stored list", stored: ["rome", "oslo"],
      press: ["oslo", "oslo", "bern"], shown: ["rome", "bern"], saved: [["rome", "bern"]] },
  ])("a star before the stored list: $name", async ({ stored, press, shown, saved }) => {
    const root = await open(stored);
    for (const id of press) {
      star(root, id).click();
      await settle();
    }
    expect(core.saves).toEqual([]);
    answerReads();
    await settle();
    expect(starred(root)).toEqual(shown);
    expect(core.saves).toEqual(saved);
    core.lists[0]();
    await settle();
    expect(starred(root)).toEqual(shown);
  });

  it("save a star pressed before the stored list even when the page was left before it came", async () => {
    const root = await open(["rome"]);
    star(root, "oslo").click();
    leave();
    answerReads();
    await settle();
    expect(core.file).toEqual(["rome", "oslo"]);
    const again = await open();
    answerReads();
    await settle();
    expect(starred(again)).toEqual(["oslo", "rome"]);
  });

  it("a failed save of those stars shows the stored list again, the error at the last star", async () => {
    core.savesHeld = true;
    const root = await open(["rome"]);
    star(root, "bern").click();
    star(root, "oslo").click();
    answerReads();
    await settle();
    expect(core.saves).toEqual([["rome", "bern", "oslo"]]);
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    core.saveEnds[0](new Error("Disk full"));
    await settle();
    consoleError.mockRestore();
    expect(starred(root)).toEqual(["rome"]);
    expect(root.querySelector('[data-server-id="oslo"] [data-testid="save-error"]')?.textContent).toBe("Disk full");
    expect(root.querySelectorAll('[data-testid="save-error"]')).toHaveLength(1);
  });

  it("a star whose save is still running when the page is opened again stays", async () => {
    core.listHeld = false;
    const first = await open([]);
    answerReads();
    await settle();
    core.savesHeld = true;
    star(first, "bern").click();
    await settle();
    leave();
    const root = await open();
    // A read made now would answer the list without bern.
    answerReads();
    core.saveEnds[0]();
    await settle();
    answerReads();
    await settle();
    expect(starred(root)).toEqual(["bern"]);
    star(root, "rome").click();
    await settle();
    core.saveEnds[1]();
    await settle();
    expect(core.file).toEqual(["bern", "rome"]);
  });
});
