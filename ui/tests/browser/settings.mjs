// Browser scenarios of the settings view with a scripted core.
import assert from "node:assert/strict";
import { Deferred, FakeCorePage, READY_MS } from "./harness.mjs";
import { NO_UPDATE, USER, preferences } from "./records.mjs";

// The stored record: the eight keys, no ad-block keys (the core drops them).
const STORED = preferences({ kill_switch_enabled: true, custom_dns: "9.9.9.9", bonding_mode: "Speed" });
const STATUS_OFF = { enabled: false, ca_installed: false, ca_cert_path: "/tmp/rootCA.pem" };
const STATUS_ON = { ...STATUS_OFF, enabled: true };
const STATS = {
  requests_total: 336,
  requests_blocked: 42,
  bytes_saved: 20000,
  block_rate_percent: 12.5,
  recent_blocked: [],
  debug_logging_enabled: false,
};
const INTERFACES = [
  { name: "eth0", interface_type: "Ethernet", ip: "10.0.0.2" },
  { name: "wlan0", interface_type: "WiFi", ip: "192.168.1.5" },
];
const CHANNELS = [
  { id: 7, name: "eth0", interface_type: "Ethernet", state: "Active", rtt_ms: 12, throughput_kbps: 5400, loss_pct: 2.345, enabled: true },
  { id: 9, name: "wlan0", interface_type: "WiFi", state: "Disabled", rtt_ms: 30, throughput_kbps: 0, loss_pct: 0, enabled: false },
];

const answers = (extra = {}) => ({
  get_auth_state: USER,
  load_preferences: STORED,
  check_for_updates: NO_UPDATE,
  save_preferences: null,
  get_local_interfaces: INTERFACES,
  get_bonding_status: CHANNELS,
  get_adblock_status: STATUS_OFF,
  get_adblock_stats: STATS,
  get_adblock_whitelist: [],
  get_adblock_filter_level: "Standard",
  ...extra,
});

// The certificate button's note time (CA_NOTE_MS in AdblockTab.tsx).
const CA_NOTE_MS = 3000;
// Waits on the test's side: with the page's clock paused, its own timers stand still.
const settle = async (page) => {
  await new Promise((r) => setTimeout(r, 50));
  await page.evaluate(() => 0);
};
// Stops the page's fake clock (it runs on by itself once installed), so only
// runFor moves it and a loaded machine cannot end a timed note early.
async function pauseClock(page) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 200);
    } catch (error) {
      // The clock ran past the chosen moment meanwhile: choose again.
      if (attempt === 5 || !/to the past/.test(String(error))) throw error;
    }
  }
}
const count = (fake, cmd) => fake.calls.filter((c) => c.cmd === cmd).length;
const row = (page, label) => page.locator("label.set-row", { hasText: label });

async function openSettings(browser, origin, extra, options = {}) {
  const fake = await FakeCorePage.open(browser, origin, { path: "/settings", answers: answers(extra), ...options });
  await fake.page.getByTestId("settings-view").waitFor();
  await fake.nextCall("get_adblock_status");
  await settle(fake.page);
  return fake;
}

async function adblockTab(fake) {
  await fake.page.getByRole("tab", { name: "Ad Blocker" }).click();
  await fake.page.getByTestId("card-adblock").waitFor();
}

export const settingsScenarios = {
  async "settings: each change sends the whole object, one save in flight and the newest next; unavailable rows keep their keys"(browser, origin) {
    const first = new Deferred();
    let saves = 0;
    const fake = await openSettings(browser, origin, {
      save_preferences: () => (++saves === 1 ? first.promise : saves === 3 ? { error: "Disk full" } : null),
    });
    const page = fake.page;
    const mode = page.locator("#select-Bonding-Mode");
    assert.equal(await mode.inputValue(), "Speed");
    await mode.selectOption("Redundant");
    await mode.selectOption("Quality");
    await mode.selectOption("None");
    // The screen shows each change at once, while the first save still runs.
    assert.equal(await mode.inputValue(), "None");
    await settle(page);
    assert.equal(count(fake, "save_preferences"), 1);
    first.resolve(null);
    await page.waitForFunction(() => true);
    const saved = await (async () => {
      for (let i = 0; i < 100 && count(fake, "save_preferences") < 2; i++) await settle(page);
      return fake.calls.filter((c) => c.cmd === "save_preferences").map((c) => c.args.prefs);
    })();
    assert.equal(saved.length, 2, "the change in between is not sent on its own");
    assert.equal(saved[0].bonding_mode, "Redundant");
    assert.deepEqual(saved[1], { ...STORED, bonding_mode: "None" });
    // A failed save is written to the console, shown at its control, and the stored value comes back.
    await page.getByRole("tab", { name: "Appearance" }).click();
    await page.locator("#select-Color-Scheme").selectOption("light");
    assert.equal((await fake.consoleMessage("Failed to save preferences:")).text, "Failed to save preferences: Disk full");
    await page.getByTestId("save-error").getByText("Disk full").waitFor();
    assert.equal(await page.locator("#select-Color-Scheme").inputValue(), STORED.theme);
    // The switches nothing acts on (the kill switch and custom DNS, start-up,
    // the tray, alerts) take no input, say so and keep their stored values.
    const unavailable = [
      ["Connection", ["Auto-connect on launch"], []],
      ["System", ["Launch on startup", "Minimize to tray", "Notifications"], []],
      ["Security", ["Kill Switch"], ["#input-Custom-DNS-Servers"]],
    ];
    for (const [tab, switches, fields] of unavailable) {
      await page.getByRole("tab", { name: tab }).click();
      for (const label of switches) {
        const control = page.getByRole("switch", { name: label });
        const stored = String(STORED[{
          "Auto-connect on launch": "auto_connect_on_launch",
          "Launch on startup": "launch_on_startup",
          "Minimize to tray": "minimize_to_tray_on_close",
          "Notifications": "notifications_enabled",
          "Kill Switch": "kill_switch_enabled",
        }[label]]);
        assert.equal(await control.isDisabled(), true, label);
        assert.equal(await control.getAttribute("aria-checked"), stored, label);
        await row(page, label).click({ force: true });
        await settle(page);
        assert.equal(await control.getAttribute("aria-checked"), stored, `${label} after a click`);
        assert.equal(await row(page, label).getByText("Not yet available").count(), 1, label);
      }
      for (const field of fields) {
        assert.equal(await page.locator(field).isDisabled(), true, field);
        assert.equal(await page.locator(field).inputValue(), "9.9.9.9");
      }
      assert.equal(await page.getByText("Not yet available").count(), switches.length + fields.length, tab);
    }
    await settle(page);
    assert.equal(count(fake, "save_preferences"), 3);
    const last = fake.calls.filter((c) => c.cmd === "save_preferences").at(-1).args.prefs;
    assert.deepEqual(last, { ...STORED, bonding_mode: "None", theme: "light" });
    await fake.close();
  },

  async "settings: interface rows follow the connection, the poll pauses while hidden, bonding None hides the card"(browser, origin) {
    const fake = await openSettings(browser, origin, { toggle_channel_enabled: null }, { clock: true });
    const page = fake.page;
    await pauseClock(page);
    const card = page.getByTestId("card-interfaces");
    await card.getByText("These interfaces will be used when you connect").waitFor();
    const rows = card.getByTestId("interface-row");
    await rows.nth(1).waitFor();
    assert.deepEqual(await card.getByTestId("interface-state").allTextContents(), ["Available", "Available"]);
    await card.getByText("192.168.1.5").waitFor();
    assert.equal(await card.getByTestId("interface-metrics").count(), 0);
    assert.equal(await card.getByRole("switch").count(), 0);
    assert.equal(count(fake, "get_bonding_status"), 0, "no channels are asked for while not connected");

    await fake.emit("connection-state-changed", "connected");
    await page.clock.runFor(3000);
    await card.getByText("Toggle which connections are used for bonding").waitFor();
    await card.getByText("12ms · 5400 kbps · 2.3% loss").waitFor();
    assert.equal(await card.getByText("10.0.0.2").count(), 0, "live rows have no address");
    assert.equal(await rows.nth(1).evaluate((el) => getComputedStyle(el).opacity), "0.4");
    const polls = count(fake, "get_local_interfaces");
    await card.getByRole("switch", { name: "Disable eth0" }).click();
    assert.deepEqual((await fake.nextCall("toggle_channel_enabled")).args, { channelId: 7, enabled: false });
    await card.getByRole("switch", { name: "Enable wlan0" }).waitFor();
    for (let i = 0; i < 40 && count(fake, "get_local_interfaces") === polls; i++) await settle(page);
    assert.equal(count(fake, "get_local_interfaces"), polls + 1, "the switch polls again at once");

    // A hidden page asks nothing; the poll resumes once it shows again.
    const setVisibility = (state) =>
      page.evaluate((state) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    await setVisibility("hidden");
    const hiddenAt = fake.calls.length;
    await page.clock.runFor(9000);
    await settle(page);
    assert.deepEqual(fake.commands().slice(hiddenAt), []);
    await setVisibility("visible");
    await page.clock.runFor(3000);
    await fake.nextCall("get_local_interfaces");

    await page.locator("#select-Bonding-Mode").selectOption("None");
    await card.waitFor({ state: "detached" });
    await page.locator("#select-Bonding-Mode").selectOption("Quality");
    await card.waitFor();
    await fake.close();
  },

  async "settings: the ad-block switch and level follow the service, also after a failed start"(browser, origin) {
    let running = true;
    const fake = await openSettings(browser, origin, {
      get_adblock_status: () => ({ ...STATUS_OFF, enabled: running }),
      get_adblock_filter_level: "Strict",
      enable_adblock: () => ({ error: "Failed to start adblock: Address already in use" }),
      disable_adblock: () => {
        running = false;
        return null;
      },
      set_adblock_filter_level: null,
    });
    const page = fake.page;
    await adblockTab(fake);
    const toggle = page.getByRole("switch", { name: "Enable Ad Blocker" });
    // The stored preferences hold no ad-block key: the running service decides.
    assert.equal(await toggle.getAttribute("aria-checked"), "true");
    assert.equal(await page.locator("#select-Filter-Level").inputValue(), "Strict");
    assert.equal(await page.getByTestId("stat-blocked").innerText(), "42");
    assert.equal(await page.getByTestId("stat-rate").innerText(), "12.5%");
    assert.equal(await page.getByTestId("stat-saved").innerText(), "19.5 KB");

    await page.locator("#select-Filter-Level").selectOption("Basic");
    assert.deepEqual((await fake.nextCall("set_adblock_filter_level")).args, { level: "Basic" });
    const levelReads = count(fake, "get_adblock_filter_level");
    for (let i = 0; i < 40 && count(fake, "get_adblock_filter_level") === levelReads; i++) await settle(page);
    assert.equal(count(fake, "get_adblock_filter_level"), levelReads + 1, "the level is read back");
    // The service kept "Strict" (the fake answers so): the view shows what it holds.
    await page.waitForFunction(() => (document.querySelector("#select-Filter-Level")).value === "Strict");

    await toggle.click();
    await fake.nextCall("disable_adblock");
    await page.getByTestId("card-statistics").waitFor({ state: "detached" });
    assert.equal(await toggle.getAttribute("aria-checked"), "false");
    const saved = fake.calls.filter((c) => c.cmd === "save_preferences").map((c) => c.args.prefs);
    assert.equal(saved.at(-1).adblock_enabled, false);

    // A start that fails leaves the switch off, the failure under it in
    // the core's words (and in the console).
    await toggle.click();
    await fake.nextCall("enable_adblock");
    assert.equal((await fake.consoleMessage("Failed to start adblock:")).text, "Failed to start adblock: Address already in use");
    await page.waitForFunction(
      () => document.querySelector('[role="switch"][aria-label="Enable Ad Blocker"]')?.getAttribute("aria-checked") === "false",
    );
    assert.equal(await page.getByTestId("card-statistics").count(), 0);
    const why = page.getByTestId("card-adblock").getByTestId("save-error");
    await why.waitFor();
    assert.equal(await why.innerText(), "Failed to start adblock: Address already in use");
    // The next switch that takes clears it.
    running = true;
    fake.answers.enable_adblock = null;
    await toggle.click();
    await fake.nextCall("enable_adblock");
    await why.waitFor({ state: "detached" });
    await fake.close();
  },

  async "settings: a read of the ad-block state that answers after a later one does not put back what it had"(browser, origin) {
    // The switch's read back is held (its status waits for the root store)
    // while the user turns on the live log, whose own read answers at once.
    let debug = false;
    let enabled = false;
    let held = null;
    let heldAsked = false;
    const fake = await openSettings(browser, origin, {
      get_adblock_status: () => {
        if (!held) return { ...STATUS_OFF, enabled };
        heldAsked = true;
        return held.promise;
      },
      get_adblock_stats: () => ({ ...STATS, debug_logging_enabled: debug }),
      enable_adblock: () => {
        enabled = true;
        held = new Deferred();
        return null;
      },
      set_adblock_debug_logging: ({ enabled }) => {
        debug = enabled;
        return null;
      },
    });
    const page = fake.page;
    await adblockTab(fake);
    await page.getByRole("switch", { name: "Enable Ad Blocker" }).click();
    await fake.nextCall("enable_adblock");
    for (let i = 0; i < 200 && !heldAsked; i++) await settle(page);
    assert.ok(heldAsked, "the switch reads the state back");
    const older = held;
    held = null;
    await page.getByRole("switch", { name: "Debug Live Log" }).click();
    await fake.nextCall("set_adblock_debug_logging");
    await page.getByTestId("card-traffic").waitFor();
    // The older read, taken before the live log was on, answers last.
    older.resolve({ ...STATUS_OFF, enabled: true });
    for (let i = 0; i < 10; i++) await settle(page);
    assert.equal(await page.getByTestId("card-traffic").count(), 1, "the live log stays on");
    await fake.close();
  },

  async "settings: button notes keep their timings; whitelist entries are trimmed; live traffic newest first"(browser, origin) {
    const update = new Deferred();
    let whitelist = ["tracker.example"];
    let stats = STATS;
    let addFails = false;
    const fake = await openSettings(
      browser,
      origin,
      {
        get_adblock_status: STATUS_ON,
        update_adblock_filters: () => update.promise,
        install_adblock_ca: { error: "Failed to install CA: certutil missing" },
        get_adblock_whitelist: () => whitelist,
        get_adblock_stats: () => stats,
        add_adblock_whitelist: ({ domain }) => {
          if (addFails) return { error: "Failed to add to whitelist: bad domain" };
          whitelist = [...whitelist, domain];
          return null;
        },
        remove_adblock_whitelist: ({ domain }) => {
          whitelist = whitelist.filter((d) => d !== domain);
          return null;
        },
        set_adblock_debug_logging: ({ enabled }) => {
          stats = { ...stats, debug_logging_enabled: enabled };
          return null;
        },
      },
      { clock: true },
    );
    const page = fake.page;
    await pauseClock(page);
    await adblockTab(fake);

    // "Update Now": the note while it runs, the count, gone 4 s after the end.
    await page.getByRole("button", { name: "Update Now" }).click();
    await page.getByTestId("list-note").getByText("Updating...").waitFor();
    await page.clock.runFor(10_000);
    assert.equal(await page.getByTestId("list-note").innerText(), "Updating...", "the clock starts when the command ends");
    update.resolve(51234);
    await page.getByTestId("list-note").getByText("Loaded 51234 rules").waitFor();
    await page.clock.runFor(3900);
    assert.equal(await page.getByTestId("list-note").innerText(), "Loaded 51234 rules");
    await page.clock.runFor(200);
    await page.getByTestId("list-note").waitFor({ state: "detached" });

    // The certificate button: "Failed", back to its label 3 s later.
    const ca = page.getByTestId("ca-button");
    await ca.click();
    await ca.getByText("Failed").waitFor();
    await page.clock.runFor(2900);
    assert.equal(await ca.textContent(), "Failed");
    await page.clock.runFor(200);
    await ca.getByText("Install Root CA").waitFor();

    // Whitelist: blanks only send nothing; blanks around are cut off.
    const field = page.getByLabel("Domain to whitelist");
    await field.fill("   ");
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await settle(page);
    assert.equal(count(fake, "add_adblock_whitelist"), 0);
    await field.fill("  ads.example.com  ");
    await field.press("Enter");
    assert.deepEqual((await fake.nextCall("add_adblock_whitelist")).args, { domain: "ads.example.com" });
    await page.getByTestId("whitelist-chips").getByText("ads.example.com").waitFor();
    assert.equal(await field.inputValue(), "");
    addFails = true;
    await field.fill("bad domain");
    await field.press("Enter");
    await fake.nextCall("add_adblock_whitelist");
    await settle(page);
    assert.equal(await field.inputValue(), "bad domain", "a refused entry stays in the field");
    await page.getByRole("button", { name: "Remove tracker.example" }).click();
    assert.deepEqual((await fake.nextCall("remove_adblock_whitelist")).args, { domain: "tracker.example" });
    await page.getByRole("button", { name: "Remove tracker.example" }).waitFor({ state: "detached" });

    // Debug log on: the traffic box, empty, then the entries newest first.
    await row(page, "Debug Live Log").click();
    assert.deepEqual((await fake.nextCall("set_adblock_debug_logging")).args, { enabled: true });
    const traffic = page.getByTestId("live-traffic");
    await traffic.getByText("No recent activity").waitFor();
    stats = {
      ...stats,
      recent_blocked: [
        { url: "https://ads.example/a.js", source_url: "", request_type: "script", filter_rule: "||ads.example^", timestamp: "2026-12-15T08:05:09Z" },
        { url: "https://cdn.example/b.css", source_url: "", request_type: "stylesheet", filter_rule: null, timestamp: "2026-12-15T08:05:10Z" },
      ],
    };
    await page.clock.runFor(3000);
    await settle(page);
    assert.equal(await traffic.getByText("No recent activity").count(), 1, "the box changes only on a refresh");
    await page.getByRole("button", { name: "Refresh" }).click();
    await traffic.getByText("https://cdn.example/b.css").waitFor();
    const lines = await traffic.locator(".set-traffic-line").allInnerTexts();
    assert.equal(lines.length, 2);
    assert.match(lines[0], /^\d\d:\d\d:10\s+ALLOW\s+https:\/\/cdn\.example\/b\.css$/);
    assert.match(lines[1], /^\d\d:\d\d:09\s+BLOCK\s+https:\/\/ads\.example\/a\.js\s+\|\|ads\.example\^$/);
    await fake.close();
  },

  async "settings: Update Now names why no list was updated, and the lists a partial update left out"(browser, origin) {
    const answers = [
      { error: "Failed to update filters: No filter list could be downloaded: EasyList (status 500), EasyPrivacy (status 500)" },
      { rules: 900, failed: [{ name: "EasyList", reason: "rule count fell from 300 to 6" }] },
    ];
    const fake = await openSettings(browser, origin, {
      get_adblock_status: STATUS_ON,
      update_adblock_filters: () => answers.shift(),
    });
    const page = fake.page;
    await adblockTab(fake);
    const button = page.getByRole("button", { name: "Update Now" });
    const note = page.getByTestId("list-note");
    await button.click();
    await note
      .getByText("Failed to update filters: No filter list could be downloaded: EasyList (status 500), EasyPrivacy (status 500)")
      .waitFor();
    assert.doesNotMatch(await note.innerText(), /Loaded/, "a failed update shows no rule count");
    await note.waitFor({ state: "detached", timeout: READY_MS });
    await button.click();
    await note.getByText("Loaded 900 rules; not updated: EasyList (rule count fell from 300 to 6)").waitFor();
    await fake.close();
  },

  async "settings: the certificate row shows what the user's root store holds, read again after an install"(browser, origin) {
    // The store's answer, as get_adblock_status reports it; an install that
    // succeeds puts the root there.
    let installed = false;
    const install = new Deferred();
    const fake = await openSettings(
      browser,
      origin,
      {
        get_adblock_status: () => ({ ...STATUS_ON, ca_installed: installed }),
        install_adblock_ca: () => install.promise,
      },
      { clock: true },
    );
    const page = fake.page;
    await pauseClock(page);
    await adblockTab(fake);
    const status = page.getByTestId("ca-status");
    const button = page.getByTestId("ca-button");
    await status.getByText("Root CA not installed: browsers refuse HTTPS sites through the filter").waitFor();
    await button.getByText("Install Root CA").waitFor();
    await button.click();
    await button.getByText("Installing...").waitFor();
    installed = true;
    install.resolve("Root CA installed to the user's NSS certificate database.");
    await status.getByText("Root CA installed: HTTPS content is filtered").waitFor();
    await button.waitFor({ state: "detached" });
    // It stays so once the button's note time has passed, and on a later visit of the tab.
    await page.clock.runFor(CA_NOTE_MS + 500);
    await settle(page);
    await page.getByRole("tab", { name: "Appearance" }).click();
    await adblockTab(fake);
    await status.getByText("Root CA installed: HTTPS content is filtered").waitFor();
    assert.equal(await button.count(), 0, "no install offered while the root is installed");
    await fake.close();
  },

  async "settings: the account tab signs out, checks for updates and reports failures in the console"(browser, origin) {
    let logoutFails = true;
    const fake = await openSettings(browser, origin, {
      logout: () => (logoutFails ? { error: "Failed to end session" } : null),
      check_for_updates: { ...NO_UPDATE, update_available: true, latest_version: "0.2.0" },
    });
    const page = fake.page;
    // The start-up check already found the update.
    await page.getByRole("tab", { name: "Account" }).click();
    await page.getByText("v0.2.0 available").waitFor();
    assert.equal(await page.locator(".set-avatar").innerText(), "A");
    await page.getByRole("button", { name: "Sign Out" }).click();
    assert.equal((await fake.consoleMessage("Logout failed:")).text, "Logout failed: Failed to end session");
    assert.equal(await page.getByTestId("login-screen").count(), 0, "the user stays signed in");
    logoutFails = false;
    await page.getByRole("button", { name: "Sign Out" }).click();
    await page.getByTestId("login-screen").waitFor();
    await fake.close();
  },
};
