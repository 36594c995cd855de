// Browser scenarios of stars pressed before the stored favourites have reached
// the server browser: the rows show at once from the dashboard's list, while
// the scripted core still holds back the list refresh or the favourites load.
import assert from "node:assert/strict";
import { SERVERS, dashboardAnswers } from "./dashboard.mjs";
import { Deferred, FakeCorePage, READY_MS } from "./harness.mjs";
import { scriptedFile } from "./records.mjs";

const [FRA, , NYC, , SYD] = SERVERS;

// The ids whose stars are on, in list order, once each.
const starred = (page) =>
  page.locator('[data-testid="server-row"]').evaluateAll((rows) => [
    ...new Set(rows.filter((r) => r.querySelector('[aria-label="Unfavorite"]')).map((r) => r.getAttribute("data-server-id"))),
  ]);

// Polls `value` until it equals `wanted` or 3 s have passed, then checks it.
async function expectSoon(value, wanted, what) {
  const end = Date.now() + 3000;
  let seen = await value();
  while (JSON.stringify(seen) !== JSON.stringify(wanted) && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 25));
    seen = await value();
  }
  assert.deepEqual(seen, wanted, what);
}

const CASES = [
  { name: "the server refresh is outstanding", held: "fetch_servers" },
  { name: "the favourites load is outstanding", held: "load_favorites" },
  { name: "the favourites load is outstanding and the page is left before it answers", held: "load_favorites", leave: true },
];

export const favoriteScenarios = Object.fromEntries(
  CASES.map(({ name, held, leave = false }) => [
    `servers: the stored favourites are kept with a star pressed while ${name}`,
    async (browser, origin) => {
      const file = scriptedFile("favorites.json", [NYC.id, SYD.id]);
      const saved = [];
      const gate = new Deferred();
      let holding = false;
      // A held answer is the one the core had when the command arrived.
      const hold = (answer) => () => {
        if (!holding) return answer();
        const value = answer();
        return gate.promise.then(() => value);
      };
      const fake = await FakeCorePage.open(browser, origin, {
        width: 1280,
        height: 800,
        answers: dashboardAnswers({
          fetch_servers: held === "fetch_servers" ? hold(() => SERVERS) : SERVERS,
          load_favorites: held === "load_favorites" ? hold(file.load) : file.load,
          save_favorites: (args) => {
            saved.push(args.serverIds);
            return file.save(args.serverIds);
          },
        }),
      });
      const page = fake.page;
      const sidebar = page.getByTestId("sidebar");
      await fake.nextCall("fetch_servers");
      await page.getByTestId("home-view").waitFor();
      holding = true;
      await sidebar.getByRole("button", { name: "Global Servers" }).click();

      // The rows are the dashboard's; the user stars Frankfurt at once.
      const frankfurt = page.getByRole("button", { name: "Select Frankfurt server" }).last();
      await frankfurt.getByLabel("Favorite", { exact: true }).click();
      await frankfurt.getByLabel("Unfavorite").waitFor({ timeout: READY_MS });
      if (leave) {
        await sidebar.getByRole("button", { name: "Dashboard" }).click();
        await page.getByTestId("servers-view").waitFor({ state: "detached" });
      }
      gate.resolve();
      await fake.nextCall("load_favorites");
      const all = [NYC.id, SYD.id, FRA.id];
      // The rows are in list order.
      const shown = [FRA.id, NYC.id, SYD.id];
      if (!leave) await expectSoon(() => starred(page), shown, "the stored favourites and the star");
      await expectSoon(() => file.content, all, "what the file holds");
      assert.deepEqual(saved, [all], "every list saved holds the stored favourites");

      // A fresh page shows what the file holds.
      await page.goto(origin + "/servers");
      await fake.nextCall("load_favorites");
      await expectSoon(() => starred(page), shown, "after a reload");
      await fake.close();
    },
  ]),
);
