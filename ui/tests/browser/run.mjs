// Browser tests of the front end: the page as the executable embeds it,
// served on loopback, in headless chromium with a scripted core.
//
//   node tests/browser/run.mjs <quorvel_serve_embedded>
//
// Exit status 77: chromium is not installed (skipped).
import assert from "node:assert/strict";
import { scenarios as dashboardScenarios } from "./dashboard.mjs";
import { failedSaveScenarios } from "./failedSaves.mjs";
import { favoriteScenarios } from "./favorites.mjs";
import { Deferred, FakeCorePage, READY_MS, launch, startServer } from "./harness.mjs";
import { networkBarScenarios } from "./network_bar.mjs";
import { NO_UPDATE, USER, preferences } from "./records.mjs";
import { settingsScenarios } from "./settings.mjs";

const PREFS = preferences({ theme: "light" });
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

const visible = (page, testId) => page.getByTestId(testId).waitFor({ state: "visible", timeout: READY_MS });
const hidden = (page, testId) => page.getByTestId(testId).waitFor({ state: "hidden", timeout: READY_MS });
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
    // The dashboard's own calls (servers, location, monitor) run beside these.
    const rootCommands = new Set(["get_auth_state", "load_preferences", "check_for_updates"]);
    assert.deepEqual(fake.commands().filter((c) => rootCommands.has(c)), [...rootCommands]);
    // The preferences' theme is applied.
    await fake.page.waitForFunction(() => document.documentElement.className === "light");
    // The listeners exist while the update check still runs, and the shell
    // was told of each (it holds the tray's actions until then).
    await settle(fake.page);
    for (const event of ["connection-state-changed", "tray-connect", "tray-disconnect", "force-logout"]) {
      assert.ok(fake.listened.includes(event), `the shell hears that the page listens to ${event}: ${fake.listened}`);
    }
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

  async "a failed session restore shows the sign-in screen saying why and start-up goes on"(browser, origin) {
    const locked = "Keychain error: Failed to load 'access_token' from keychain: the keyring holding the entry is locked";
    const fake = await FakeCorePage.open(browser, origin, {
      answers: signedIn({ get_auth_state: { error: locked }, login: { error: "Login failed" } }),
    });
    await visible(fake.page, "login-screen");
    const message = await fake.consoleMessage("Auth restore failed:");
    assert.equal(message.type, "error");
    assert.equal(message.text, `Auth restore failed: ${locked}`);
    // The screen says why it is there, until the user acts.
    assert.equal(await fake.page.getByTestId("login-error").textContent(),
                 `Your saved sign-in could not be restored. ${locked}`);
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

  async "a page (re)loaded while connected starts from the core's connection state"(browser, origin) {
    // The core's state, as get_connection_status reports it.
    let core = "disconnected";
    const status = () => ({
      state: core,
      info: null,
      stats: core === "connected" ? { bytes_tx: 0, bytes_rx: 0, duration_secs: 0, connected_since: null } : null,
    });
    const fake = await FakeCorePage.open(browser, origin, {
      width: 1280,
      height: 800,
      answers: signedIn({ get_connection_status: status, connect: null }),
    });
    const page = fake.page;
    const shows = (state, label) =>
      page.waitForFunction(
        ([state, label]) => {
          const button = document.querySelector('[data-testid="connect-button"]');
          const text = document.querySelector('[data-testid="connect-status"]');
          return button?.getAttribute("data-state") === state && text?.innerText === label;
        },
        [state, label],
        { timeout: READY_MS },
      );
    await shows("disconnected", "DISCONNECTED");
    await page.getByTestId("connect-button").click();
    await fake.nextCall("connect");
    core = "connected";
    await fake.emit("connection-state-changed", "connected");
    await shows("connected", "CONNECTED");
    // The reload starts from the store's initial values; the core still runs the tunnel.
    await page.reload();
    await shows("connected", "CONNECTED");
    await page.locator('.sidebar-glow[data-state="connected"]').waitFor({ timeout: READY_MS });
    await fake.close();

    // An event that arrives while the read is on its way is newer than the read's answer.
    const read = new Deferred();
    const late = await FakeCorePage.open(browser, origin, {
      width: 1280,
      height: 800,
      answers: signedIn({ get_connection_status: () => read.promise }),
    });
    await late.nextCall("get_connection_status");
    await late.emit("connection-state-changed", "disconnecting");
    read.resolve({ state: "connected", info: null, stats: null });
    await settle(late.page);
    assert.equal(await late.page.getByTestId("connect-button").getAttribute("data-state"), "disconnecting");
    await late.close();

    // A failed read leaves the initial state and says so on the console.
    const failed = await FakeCorePage.open(browser, origin, {
      answers: signedIn({ get_connection_status: { error: "core busy" } }),
    });
    assert.equal((await failed.consoleMessage("Failed to read connection status:")).text,
      "Failed to read connection status: core busy");
    assert.equal(await failed.page.getByTestId("connect-button").getAttribute("data-state"), "disconnected");
    await failed.close();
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
    await fake.page.getByRole("tab", { name: "Account" }).click();
    const shown = await fake.page.getByTestId("app-version").innerText();
    assert.equal(shown, `Version ${process.env.QUORVEL_EXPECT_VERSION ?? shown.slice("Version ".length)}`);
    assert.match(shown, /^Version \d+\.\d+\.\d+$/);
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
      fake.shellCalls.filter((op) => op.startsWith("window:") && op !== "window:is-maximized"),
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
  async "sign-in and sign-up show the core's failure text as received; the mode switch keeps the address"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, {
      answers: signedIn({
        get_auth_state: null,
        login: { error: "Login failed (400 Bad Request): invalid_grant" },
        signup: { error: "Authentication failed: Signup failed (422 Unprocessable Entity): weak password" },
      }),
    });
    const page = fake.page;
    await visible(page, "login-screen");
    // The sign-in screen is dark whatever the theme, and so is the title bar above it.
    await page.waitForFunction(() => document.documentElement.className === "light");
    const barColour = await page.getByTestId("title-bar").evaluate((el) => getComputedStyle(el).backgroundColor);
    assert.equal(barColour, "rgb(18, 18, 21)");
    await page.getByLabel("Email address").fill("ada@example.com");
    // Five characters: the form's own check refuses it and nothing is sent.
    await page.getByLabel("Password", { exact: true }).fill("12345");
    await page.getByTestId("login-submit").click();
    await settle(page);
    assert.equal(fake.commands().includes("login"), false);
    await page.getByLabel("Password", { exact: true }).fill("123456");
    await page.getByTestId("login-submit").click();
    assert.deepEqual((await fake.nextCall("login")).args, { email: "ada@example.com", password: "123456" });
    await page.getByText("Login failed (400 Bad Request): invalid_grant", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Sign up now" }).click();
    await page.getByRole("heading", { name: "Create account" }).waitFor();
    assert.equal(await page.getByTestId("login-error").count(), 0);
    assert.equal(await page.getByLabel("Email address").inputValue(), "ada@example.com");
    await page.getByTestId("login-submit").click();
    await fake.nextCall("signup");
    await page.getByText("Authentication failed: Signup failed (422 Unprocessable Entity): weak password").waitFor();
    // Show and hide the password.
    await page.getByLabel("Show password").click();
    assert.equal(await page.locator("#login-password").getAttribute("type"), "text");
    await page.getByLabel("Hide password").click();
    assert.equal(await page.locator("#login-password").getAttribute("type"), "password");
    await fake.close();
  },

  async "OAuth waits for the browser, cancels without a command, and a callback signs in with or without a code"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, {
      answers: signedIn({ get_auth_state: null, start_oauth_flow: null, finish_oauth_flow: USER }),
    });
    const page = fake.page;
    await visible(page, "login-screen");
    await page.getByLabel("Continue with Apple").click();
    assert.deepEqual((await fake.nextCall("start_oauth_flow")).args, { provider: "apple" });
    const submit = page.getByTestId("login-submit");
    await submit.getByText("Waiting for browser...").waitFor();
    assert.equal(await page.getByLabel("Continue with Google").isDisabled(), true);
    await page.getByRole("button", { name: "Cancel Login" }).waitFor();
    const before = fake.calls.length;
    await submit.click();
    await submit.getByText("Sign In").waitFor();
    await settle(page);
    assert.equal(fake.calls.length, before, "cancelling sends nothing");
    // A callback without a code.
    await fake.emit("oauth-callback", "quorvel://auth/callback");
    await page.getByText("No authorization code received from provider").waitFor();
    assert.ok(await fake.consoleMessage("Deep link payload received:"));
    // A callback after the cancel still signs in.
    await fake.emit("oauth-callback", "quorvel://auth/callback?code=abc123");
    assert.deepEqual((await fake.nextCall("finish_oauth_flow")).args, { authCode: "abc123" });
    await visible(page, "home-view");
    await fake.close();
  },

  async "a failed browser start shows its text; after a sign-out one callback makes exactly one exchange"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, {
      answers: signedIn({
        get_auth_state: null,
        start_oauth_flow: { error: "Failed to open browser: no handler" },
        finish_oauth_flow: USER,
        logout: null,
      }),
    });
    const page = fake.page;
    await visible(page, "login-screen");
    await page.getByLabel("Continue with Google").click();
    await page.getByText("Failed to open browser: no handler").waitFor();
    assert.equal(await page.getByLabel("Continue with Google").isEnabled(), true);
    await fake.emit("oauth-callback", "quorvel://auth/callback?code=first");
    await visible(page, "home-view");
    await page.getByTestId("sidebar").getByLabel("Expand sidebar").click();
    await page.getByTestId("sidebar").getByLabel("Sign Out").click();
    await visible(page, "login-screen");
    await settle(page);
    await fake.emit("oauth-callback", "quorvel://auth/callback?code=second");
    await visible(page, "home-view");
    await settle(page);
    assert.equal(fake.calls.filter((c) => c.cmd === "finish_oauth_flow").length, 2);
    assert.deepEqual(fake.calls.filter((c) => c.cmd === "finish_oauth_flow").map((c) => c.args.authCode), ["first", "second"]);
    await fake.close();
  },

  async "the sign-in screen's network panel measures through the endpoints and shows offline"(browser, origin) {
    const fake = await FakeCorePage.open(browser, origin, { answers: signedIn({ get_auth_state: null }) });
    const page = fake.page;
    // Stand-ins for the outside endpoints, answered inside the browser.
    await page.route(/\/generate_204$/, (route) => route.fulfill({ status: 204, body: "" }));
    await page.route(/\/bytes\/102400$/, (route) =>
      route.fulfill({ status: 200, headers: { "access-control-allow-origin": "*" }, body: Buffer.alloc(102400) }));
    await page.route(/\/post$/, (route) =>
      route.fulfill({ status: 200, headers: { "access-control-allow-origin": "*" }, body: "{}" }));
    await visible(page, "login-network");
    await page.waitForFunction(() => /\d+ms$/.test(document.querySelector('[data-testid="latency-value"]')?.textContent ?? ""),
      null, { timeout: READY_MS });
    await page.waitForFunction(() => /B\/s$/.test(document.querySelector('[data-testid="down-speed"]')?.textContent ?? ""),
      null, { timeout: READY_MS });
    await fake.context.setOffline(true);
    await page.getByText("Connection offline").waitFor();
    assert.equal(await page.getByTestId("latency-value").innerText(), "--");
    assert.equal(await page.getByTestId("down-speed").innerText(), "--");
    await fake.context.setOffline(false);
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
  Object.assign(scenarios, dashboardScenarios, networkBarScenarios);
  const only = process.env.QUORVEL_UI_TEST_FILTER;
  let failures = 0;
  try {
    for (const [name, scenario] of Object.entries({ ...scenarios, ...settingsScenarios, ...failedSaveScenarios, ...favoriteScenarios })) {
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
