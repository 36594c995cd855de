// The server browser's favourites against a stored list that arrives late:
// ServersView rendered in jsdom over stand-in commands whose answers the
// test releases.
import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { relay } from "./servers";

const core = vi.hoisted(() => ({
  favoritesLoads: [] as Array<(ids: string[]) => void>,
  saves: [] as string[][],
}));

vi.mock("../../src/commands", () => ({
  fetchServers: () => Promise.resolve([relay("oslo"), relay("rome")]),
  pingServers: () => Promise.resolve([]),
  loadFavorites: () => new Promise<string[]>((resolve) => core.favoritesLoads.push(resolve)),
  saveFavorites: (ids: string[]) => {
    core.saves.push(ids);
    return Promise.resolve();
  },
}));

const { ServersView } = await import("../../src/views/ServersView");
const { setFavorites } = await import("../../src/store");

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};
const star = (root: HTMLElement, id: string) =>
  root.querySelector<HTMLButtonElement>(`[data-testid="server-row"][data-server-id="${id}"] .srv-star`)!;
const starred = (root: HTMLElement, id: string) => star(root, id).getAttribute("aria-label") === "Unfavorite";

describe("server browser favourites", () => {
  let dispose: (() => void) | null = null;
  afterEach(() => {
    dispose?.();
    dispose = null;
    document.body.innerHTML = "";
    core.favoritesLoads.length = 0;
    core.saves.length = 0;
    setFavorites([]);
  });

  const open = async () => {
    const root = document.createElement("div");
    document.body.append(root);
    dispose = render(() => <ServersView />, root);
    await settle();
    return root;
  };

  it("keep a star made while the stored list was still loading", async () => {
    const root = await open();
    expect(core.favoritesLoads).toHaveLength(1);
    star(root, "oslo").click();
    await settle();
    expect(core.saves).toEqual([["oslo"]]);
    // The load was answered from the file as it was before the star.
    core.favoritesLoads[0]([]);
    await settle();
    expect(starred(root, "oslo")).toBe(true);
    star(root, "rome").click();
    await settle();
    expect(core.saves.at(-1)).toEqual(["oslo", "rome"]);
  });

  it("show the stored list when nothing was starred meanwhile", async () => {
    const root = await open();
    core.favoritesLoads[0](["rome"]);
    await settle();
    expect(starred(root, "rome")).toBe(true);
    expect(starred(root, "oslo")).toBe(false);
    star(root, "oslo").click();
    await settle();
    expect(core.saves).toEqual([["rome", "oslo"]]);
  });
});
