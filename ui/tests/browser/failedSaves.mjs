// Browser scenarios of saves that fail (a full per-user disk): the error is
// shown at the control that was changed and the control goes back to what
// the file holds, here a scripted file that keeps its last stored content.
import assert from "node:assert/strict";
import { SERVERS, dashboardAnswers } from "./dashboard.mjs";
import { FakeCorePage } from "./harness.mjs";
import { FULL, preferences, scriptedFile } from "./records.mjs";

const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)));

export const failedSaveScenarios = {
  async "failed saves: a star whose save fails shows the error at the server and the stored favourites"(browser, origin) {
    const [fra, , nyc, , syd] = SERVERS;
    const favorites = scriptedFile("favorites.json", [nyc.id], { full: true });
    const fake = await FakeCorePage.open(browser, origin, {
      path: "/servers",
      width: 1280,
      height: 800,
      answers: dashboardAnswers({
        load_favorites: favorites.load,
        save_favorites: (args) => favorites.save(args.serverIds),
      }),
    });
    const page = fake.page;
    await fake.nextCall("load_favorites");
    const row = (city) => page.getByRole("button", { name: `Select ${city} server` }).last();
    const favoriteGroup = () => page.locator('[data-testid="server-row"]').evaluateAll((rows) =>
      rows.filter((r) => r.querySelector('[aria-label="Unfavorite"]')).map((r) => r.getAttribute("data-server-id")));
    await row("New York").getByLabel("Unfavorite").first().waitFor();
    await row("Sydney").click();

    // Starring Sydney fails: the error is at Sydney's row and in its detail
    // panel, the star is off again and the favourites are the stored ones.
    await row("Sydney").getByLabel("Favorite", { exact: true }).click();
    await row("Sydney").getByTestId("save-error").waitFor();
    assert.equal(await row("Sydney").getByTestId("save-error").innerText(), FULL("favorites.json"));
    assert.equal(await page.getByTestId("detail-save-error").innerText(), FULL("favorites.json"));
    assert.equal(await page.getByTestId("detail-star").innerText(), "☆");
    assert.equal(await row("Sydney").getByLabel("Favorite", { exact: true }).count(), 1);
    assert.deepEqual([...new Set(await favoriteGroup())], [nyc.id]);
    assert.equal(await page.getByTestId("save-error").count(), 1, "no other server row shows the error");
    assert.equal((await fake.consoleMessage("Failed to save favorites:")).text,
      `Failed to save favorites: ${FULL("favorites.json")}`);

    // Taking New York's star off fails as well: it stays a favourite, and the
    // error moves to New York.
    await row("New York").getByLabel("Unfavorite").click();
    await row("New York").getByTestId("save-error").waitFor();
    assert.equal(await row("Sydney").getByTestId("save-error").count(), 0);
    assert.deepEqual([...new Set(await favoriteGroup())], [nyc.id]);

    // What the page shows is what a fresh page loads.
    await page.reload();
    await fake.nextCall("load_favorites");
    await row("New York").getByLabel("Unfavorite").first().waitFor();
    await settle(page);
    assert.deepEqual([...new Set(await favoriteGroup())], [nyc.id]);
    assert.equal(await page.getByTestId("save-error").count(), 0);

    // With room on the disk the star is stored.
    favorites.full = false;
    await row("Frankfurt").getByLabel("Favorite", { exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="server-row"] [aria-label="Unfavorite"]').length >= 3);
    await settle(page);
    assert.deepEqual(favorites.content, [nyc.id, fra.id]);
    assert.equal(await page.getByTestId("save-error").count(), 0);
    await fake.close();
  },

  async "failed saves: a preference whose save fails shows the error at its control and the stored value"(browser, origin) {
    const stored = preferences({ theme: "dark", bonding_mode: "Speed" });
    const prefs = scriptedFile("preferences.json", stored, { full: true });
    const fake = await FakeCorePage.open(browser, origin, {
      path: "/settings",
      answers: dashboardAnswers({
        load_preferences: prefs.load,
        save_preferences: (args) => prefs.save(args.prefs),
        get_local_interfaces: [],
        get_adblock_status: { enabled: false, ca_installed: false, ca_cert_path: "/tmp/rootCA.pem" },
        get_adblock_stats: null,
        get_adblock_whitelist: [],
        get_adblock_filter_level: "Standard",
      }),
    });
    const page = fake.page;
    await page.getByTestId("settings-view").waitFor();
    await fake.nextCall("load_preferences");
    await settle(page);
    const rowOf = (name) => page.locator(".set-row", { hasText: name });
    const mode = page.locator("#select-Bonding-Mode");

    await mode.selectOption("Quality");
    await rowOf("Bonding Mode").getByTestId("save-error").waitFor();
    assert.equal(await rowOf("Bonding Mode").getByTestId("save-error").innerText(), FULL("preferences.json"));
    assert.equal(await mode.inputValue(), "Speed");
    assert.equal(await rowOf("Auto-connect on launch").getByTestId("save-error").count(), 0);
    assert.equal((await fake.consoleMessage("Failed to save preferences:")).text,
      `Failed to save preferences: ${FULL("preferences.json")}`);

    // A choice list goes back too, and the theme the root applies with it.
    await page.getByRole("tab", { name: "Appearance" }).click();
    await page.locator("#select-Color-Scheme").selectOption("light");
    await rowOf("Color Scheme").getByTestId("save-error").waitFor();
    assert.equal(await page.locator("#select-Color-Scheme").inputValue(), "dark");
    await page.waitForFunction(() => document.documentElement.className === "dark");

    // The other tab shows the stored object; the error stays with the control last changed.
    await page.getByRole("tab", { name: "Connection" }).click();
    assert.equal(await page.getByTestId("save-error").count(), 0);
    assert.equal(await mode.inputValue(), "Speed");
    assert.deepEqual(prefs.content, stored);

    // With room on the disk the change is stored and stays on screen.
    prefs.full = false;
    await mode.selectOption("Quality");
    await settle(page);
    assert.equal(await mode.inputValue(), "Quality");
    assert.equal(prefs.content.bonding_mode, "Quality");
    assert.equal(await page.getByTestId("save-error").count(), 0);
    await fake.close();
  },
};
