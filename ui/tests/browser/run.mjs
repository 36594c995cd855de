// Browser tests of the front end: the page as the executable embeds it,
// served on loopback, in headless chromium with a scripted core.
//
//   node tests/browser/run.mjs <quorvel_serve_embedded>
//
// Exit status 77: chromium is not installed (skipped).
import assert from "node:assert/strict";
import { Deferred, FakeCorePage, launch, startServer } from "./harness.mjs";

const USER = { id: "2c1f0d4e-8a51-4d6e-9f2a-0b8a4e1c7d3f", email: "ada@example.com" };
const PREFS = {
  auto_connect_on_launch: false,
  launch_on_startup: false,
  kill_switch_enabled: false,
  notifications_enabled: true,
  custom_dns: null,
  minimize_to_tray_on_close: true,
  bonding_mode: "None",
  theme: "light",
};
const NO_UPDATE = { update_available: false, latest_version: "0.1.3", download_url: "", file_name: "", file_size: 0 };
const UPDATE = {
  update_available: true,
  latest_version: "0.2.0",
  download_url: "https://updates.example/Quorvel-0.2.0.msi",
  release_notes: "",
  file_name: "Quorvel-0.2.0.msi",
  file_size: 1000,
};
const signedIn = (extra = {}) => ({
  get_auth_state: USER,
  load_preferences: PREFS,
  check_for_updates: NO_UPDATE,
  ...extra,
});

const visible = (page, testId) => page.getByTestId(testId).waitFor({ state: "visible", timeout: 5000 });
const hidden = (page, testId) => page.getByTestId(testId).waitFor({ state: "hidden", timeout: 5000 });
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)));

const scenarios = {
  async "start-up runs its steps in order; the update check does not hold up the listeners"(browser, origin) {
    const auth = new Deferred();
    const update = new Deferred();
    const fake = await FakeCorePage.open(browser, origin, {
      answers: signedIn({ get_auth_state: () => auth.promise, check_for_updates: () => update.promise }),
    });
    await visible(fake.page, "auth-spinner");
    await settle(fake.page);
    assert.deepEqual(fake.commands(), ["get_auth_state"], "nothing else runs before the session restore ends");
    auth.resolve(USER);
    await visible(fake.page, "home-view");
    await fake.nextCall("check_for_updates");
    assert.deepEqual(fake.commands(), ["get_auth_state", "load_preferences", "check_for_updates"]);
    // The preferences' theme is applied.
    await fake.page.waitForFunction(() => document.documentElement.className === "light");
    // The listeners exist while the update check still runs.
    await settle(fake.page);
    await fake.emit("tray-connect");
    const connect = await fake.nextCall("connect");
    assert.deepEqual(connect.args, { entryServerId: null, exitServerId: null });
    await fake.emit("connection-state-changed", "connected");
    await fake.page.locator('.sidebar-glow[data-state="connected"]').waitFor();
    update.resolve(NO_UPDATE);
    await fake.close();
  },

  async "the token is refreshed every 50 minutes while signed in"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, {
      clock: true,
      answers: signedIn({ refresh_auth_token: { error: "Session expired" }, logout: null }),
    });
    await visible(fake.page, "home-view");
    await settle(fake.page);
    await fake.page.clock.runFor("49:59");
    assert.equal(fake.commands().includes("refresh_auth_token"), false);
    await fake.page.clock.runFor("00:02");
    await fake.nextCall("refresh_auth_token");
    const warning = await fake.consoleMessage("Proactive token refresh failed:");
    assert.equal(warning.text, "Proactive token refresh failed: Session expired");
    // Signed out, a tick does nothing.
    await fake.emit("force-logout");
    await visible(fake.page, "login-screen");
    await fake.page.clock.runFor("50:00");
    await settle(fake.page);
    assert.equal(fake.commands().filter((c) => c === "refresh_auth_token").length, 1);
    await fake.close();
  },

  async "policy violations and page errors fail a test"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, { answers: signedIn() });
    await visible(fake.page, "home-view");
    await fake.page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__inline = 1";
      document.body.appendChild(s);
    });
    await fake.page.evaluate(() => setTimeout(() => { throw new Error("thrown"); }, 0));
    await settle(fake.page);
    await assert.rejects(fake.close(), (error) => /script-src/.test(error.message) && /thrown/.test(error.message));
    assert.equal(fake.errors.some((e) => e.startsWith("page error")), true);
  },

  async "a failed session restore shows the sign-in screen and start-up goes on"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, {
      answers: signedIn({ get_auth_state: { error: "Keychain error: no secret service" } }),
    });
    await visible(fake.page, "login-screen");
    const message = await fake.consoleMessage("Auth restore failed:");
    assert.equal(message.type, "error");
    assert.equal(message.text, "Auth restore failed: Keychain error: no secret service");
    await fake.nextCall("load_preferences");
    await fake.nextCall("check_for_updates");
    // The window can still be moved and closed: the title bar stays.
    await visible(fake.page, "title-bar");
    assert.equal(await fake.page.getByTestId("sidebar").count(), 0);
    await fake.close();
  },

  async "force-logout signs the user out, even when the core's sign-out fails"(browser, origin) {
    for (const logout of [null, { error: "Failed to end session" }]) {
      const fake = await FakeCorePage.open(browser, origin, { answers: signedIn({ logout }) });
      await visible(fake.page, "home-view");
      await settle(fake.page);
      await fake.emit("force-logout");
      await fake.nextCall("logout");
      await visible(fake.page, "login-screen");
      const warning = await fake.consoleMessage("Session expired");
      assert.equal(warning.type, "warning");
      assert.equal(warning.text, "Session expired — logging out");
      await fake.close();
    }
  },

  async "tray events connect and disconnect through the core"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, {
      answers: signedIn({ connect: { error: "Not logged in" }, disconnect: null }),
    });
    await visible(fake.page, "home-view");
    await settle(fake.page);
    await fake.emit("tray-connect");
    assert.deepEqual((await fake.nextCall("connect")).args, { entryServerId: null, exitServerId: null });
    assert.equal((await fake.consoleMessage("Tray connect failed:")).text, "Tray connect failed: Not logged in");
    await fake.emit("tray-disconnect");
    assert.deepEqual((await fake.nextCall("disconnect")).args, {});
    await fake.emit("tray-connect-to", { server_id: "9b2d6c1e-0000-4000-8000-000000000001" });
    assert.deepEqual((await fake.nextCall("connect")).args, {
      entryServerId: "9b2d6c1e-0000-4000-8000-000000000001",
      exitServerId: null,
    });
    await fake.close();
  },

  async "below 768 px the bottom bar replaces the side bar"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, { width: 767, answers: signedIn() });
    await visible(fake.page, "home-view");
    await visible(fake.page, "mobile-nav");
    await hidden(fake.page, "sidebar");
    await fake.page.setViewportSize({ width: 768, height: 700 });
    await visible(fake.page, "sidebar");
    await hidden(fake.page, "mobile-nav");
    await fake.page.setViewportSize({ width: 767, height: 700 });
    await visible(fake.page, "mobile-nav");
    // The bottom bar's entries navigate.
    await fake.page.getByRole("link", { name: "Settings" }).click();
    await visible(fake.page, "settings-view");
    await fake.close();
  },

  async "a reload on a route shows the app there; the side bar navigates and marks its entry"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, { path: "/servers", answers: signedIn() });
    await visible(fake.page, "servers-view");
    const current = fake.page.getByTestId("sidebar").locator('[aria-current="page"]');
    assert.equal(await current.getAttribute("title"), "Global Servers");
    await fake.page.getByTestId("sidebar").getByTitle("Preferences").click();
    await visible(fake.page, "settings-view");
    assert.equal(new URL(fake.page.url()).pathname, "/settings");
    // The version is the build's one constant (CMake's project version).
    const shown = await fake.page.getByTestId("app-version").innerText();
    assert.equal(shown, `Quorvel v${process.env.QUORVEL_EXPECT_VERSION ?? shown.slice("Quorvel v".length)}`);
    assert.match(shown, /^Quorvel v\d+\.\d+\.\d+$/);
    await fake.close();
  },

  async "the title bar drives the window"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, { answers: signedIn() });
    await visible(fake.page, "home-view");
    const bar = fake.page.getByTestId("title-bar");
    await bar.getByLabel("Maximize window").click();
    fake.maximized = true;
    await fake.emit("shell:window-resized");
    await bar.getByLabel("Restore down window").waitFor();
    await bar.getByLabel("Restore down window").click();
    await bar.getByLabel("Minimize window").click();
    const region = bar.locator("[data-drag-region]");
    const box = await region.boundingBox();
    const mouse = fake.page.mouse;
    // A press alone does not move the window; moving with the button down does.
    await mouse.move(box.x + 100, box.y + 10);
    await mouse.down();
    await mouse.move(box.x + 101, box.y + 10);
    await mouse.up();
    await mouse.down();
    await mouse.move(box.x + 140, box.y + 30, { steps: 4 });
    await mouse.up();
    // A double press toggles; the secondary button does nothing.
    await mouse.dblclick(box.x + 100, box.y + 10);
    await mouse.click(box.x + 100, box.y + 10, { button: "right" });
    await mouse.down({ button: "right" });
    await mouse.move(box.x + 160, box.y + 30, { steps: 4 });
    await mouse.up({ button: "right" });
    await bar.getByLabel("Close window").click();
    await settle(fake.page);
    assert.deepEqual(
      fake.shellCalls.filter((op) => op !== "window:is-maximized"),
      ["window:maximize", "window:unmaximize", "window:minimize", "window:start-dragging", "window:toggle-maximize",
       "window:close"],
    );
    await fake.close();
  },

  async "the side bar signs out"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, { answers: signedIn({ logout: null }) });
    await visible(fake.page, "home-view");
    const sidebar = fake.page.getByTestId("sidebar");
    assert.equal(await sidebar.getByText("A", { exact: true }).count(), 1);
    await sidebar.getByLabel("Expand sidebar").click();
    await sidebar.getByText("ada@example.com").waitFor();
    await sidebar.getByText("Disconnected").waitFor();
    // The connection card follows the state; "connecting" shows none.
    const card = sidebar.getByTestId("connection-card");
    for (const [state, text] of [
      ["connected", "Signal Strength"],
      ["connecting", null],
      ["reconnecting", "Disconnected"],
      [{ error: { message: "Handshake failed" } }, "Disconnected"],
    ]) {
      await fake.emit("connection-state-changed", state);
      if (text === null) {
        await card.waitFor({ state: "detached" });
      } else {
        await card.getByText(text).waitFor();
      }
    }
    await sidebar.getByLabel("Sign Out").click();
    await fake.nextCall("logout");
    await visible(fake.page, "login-screen");
    await fake.close();
  },

  async "a user without an e-mail address shows as U and Guest User"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, { answers: signedIn({ get_auth_state: { id: USER.id, email: "" } }) });
    const sidebar = fake.page.getByTestId("sidebar");
    await sidebar.getByText("U", { exact: true }).waitFor();
    await sidebar.getByLabel("Expand sidebar").click();
    await sidebar.getByText("Guest User").waitFor();
    await fake.close();
  },

  async "the update banner downloads with progress and hands the package over"(browser, origin) {
    const download = new Deferred();
    const fake = await FakeCorePage.open(browser, origin, {
      answers: signedIn({
        check_for_updates: UPDATE,
        download_update: () => download.promise,
        install_update: { error: "Windows installer packages cannot be started on Linux" },
      }),
    });
    const banner = fake.page.getByTestId("update-banner");
    await banner.waitFor();
    assert.match(await banner.innerText(), /v0\.2\.0/);
    await banner.getByRole("button", { name: "Download" }).click();
    const call = await fake.nextCall("download_update");
    assert.deepEqual(call.args, { downloadUrl: UPDATE.download_url, fileName: UPDATE.file_name });
    const button = banner.getByRole("button", { name: "Downloading..." });
    assert.equal(await button.isDisabled(), true);
    assert.equal(await banner.getByTestId("update-percent").innerText(), "0%");
    await fake.emit("update-download-progress", { downloaded_bytes: 426, total_bytes: 1000, percent: 42.6 });
    await fake.page.waitForFunction(
      () => document.querySelector('[data-testid="update-percent"]')?.textContent === "43%",
    );
    const width = await banner.getByTestId("update-progress-fill").evaluate((el) => el.style.width);
    assert.equal(width, "42.6%");
    download.resolve("/tmp/quorvel-updates/Quorvel-0.2.0.msi");
    await banner.getByRole("button", { name: "Install & Restart" }).click();
    assert.deepEqual((await fake.nextCall("install_update")).args, {
      filePath: "/tmp/quorvel-updates/Quorvel-0.2.0.msi",
    });
    await banner.getByText("Install failed: Windows installer packages cannot be started on Linux").waitFor();
    await hidden(fake.page, "update-progress");
    await banner.getByTitle("Dismiss").click();
    await hidden(fake.page, "update-banner");
    await fake.close();
  },

  async "a failed download shows its cause and offers Download again"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, {
      answers: signedIn({ check_for_updates: UPDATE, download_update: { error: "Failed to download update: timeout" } }),
    });
    const banner = fake.page.getByTestId("update-banner");
    await banner.getByRole("button", { name: "Download" }).click();
    await banner.getByText("Download failed: Failed to download update: timeout").waitFor();
    assert.equal(await banner.getByRole("button", { name: "Download" }).isEnabled(), true);
    // The progress listener went with the download: a late event changes nothing.
    await fake.emit("update-download-progress", { downloaded_bytes: 1, total_bytes: 1000, percent: 99 });
    await hidden(fake.page, "update-progress");
    await fake.close();
  },

  async "no banner when no update is available"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, { answers: signedIn() });
    await visible(fake.page, "home-view");
    await fake.nextCall("check_for_updates");
    await settle(fake.page);
    assert.equal(await fake.page.getByTestId("update-banner").count(), 0);
    await fake.close();
  },
};

async function main() {
  const binary = process.argv[2];
  if (!binary) {
    console.error("usage: run.mjs <quorvel_serve_embedded>");
    process.exit(2);
  }
  const browser = await launch();
  if (!browser) {
    console.log("SKIP: chromium is not installed");
    process.exit(77);
  }
  const server = await startServer(binary);
  const only = process.env.QUORVEL_UI_TEST_FILTER;
  let failures = 0;
  try {
    for (const [name, scenario] of Object.entries(scenarios)) {
      if (only && !name.includes(only)) continue;
      const started = Date.now();
      try {
        await scenario(browser, server.origin);
        console.log(`ok: ${name} (${Date.now() - started} ms)`);
      } catch (error) {
        failures++;
        console.log(`FAIL: ${name}\n${error?.stack ?? error}`);
      }
    }
  } finally {
    await browser.close();
    server.stop();
  }
  process.exit(failures ? 1 : 0);
}

await main();
