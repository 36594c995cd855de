// Browser-test harness: starts the embedded-table server on loopback,
// launches Debian's chromium headless with a fresh profile, and gives each
// scenario a page whose native bridge is scripted from here.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.QUORVEL_CHROMIUM || "/usr/bin/chromium";
// How long a test waits for something the page will do (a screen, a call,
// a console line): only a page that never does it meets the bound, so it
// is generous enough for a busy machine, where two browsers on two cores
// can take seconds over a screen.
export const READY_MS = 30_000;
const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function startServer(binary) {
  const child = spawn(binary, ["serve"], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the asset server did not start")), 10_000);
    child.once("exit", (code) => reject(new Error(`the asset server exited with ${code}`)));
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(Number(line.split(" ")[1]));
    });
  });
  return { origin: `http://127.0.0.1:${port}`, stop: () => child.kill("SIGTERM") };
}

export async function launch() {
  if (!existsSync(CHROMIUM)) return null;
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
}

// What runs in the page before its own script: a stand-in for WebKit's two
// message handlers that forwards each call to the test, and a recorder of
// policy violations.
const PAGE_SIDE = () => {
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
  const handler = (name) => ({
    postMessage: (message) =>
      window.__bridgeCall(name, message).then((answer) =>
        answer && "error" in answer ? Promise.reject(new Error(answer.error)) : answer?.value,
      ),
  });
  window.webkit = { messageHandlers: { quorvel: handler("quorvel"), quorvelShell: handler("quorvelShell") } };
};

class Deferred {
  constructor() {
    this.promise = new Promise((resolve, reject) => Object.assign(this, { resolve, reject }));
  }
}

// A page with a scripted core. `answers` maps a command name to a value, a
// function (args) => value | Promise, or an object {error: text}; a command
// without an answer rejects with "Unknown command: <name>" as the core does.
export class FakeCorePage {
  constructor(page, origin) {
    this.page = page;
    this.origin = origin;
    this.calls = [];
    this.shellCalls = [];
    this.listened = [];  // the events the page told the shell it listens to
    this.console = [];
    this.errors = [];
    this.answers = {};
    this.maximized = false;
    this.waiters = [];
  }

  static async open(browser, origin, { width = 1000, height = 700, answers = {}, path = "/", clock = false } = {}) {
    const context = await browser.newContext({ viewport: { width, height } });
    const page = await context.newPage();
    const fake = new FakeCorePage(page, origin);
    fake.context = context;
    fake.answers = answers;
    page.on("pageerror", (error) => fake.errors.push(`page error: ${error.message}`));
    page.on("console", (msg) => {
      const text = msg.text();
      fake.console.push({ type: msg.type(), text });
      if (/Content.Security.Policy|Refused to/i.test(text)) fake.errors.push(`policy: ${text}`);
    });
    // Nothing leaves the machine: every request off the test origin is cut.
    await context.route("**/*", (route) =>
      route.request().url().startsWith(origin) ? route.continue() : route.abort(),
    );
    await page.exposeFunction("__bridgeCall", (name, message) => fake.handle(name, message));
    await page.addInitScript(PAGE_SIDE);
    if (clock) await page.clock.install();
    await page.goto(origin + path);
    return fake;
  }

  async handle(name, message) {
    if (name === "quorvelShell") {
      this.shellCalls.push(message.op);
      if (message.op === "event:listen") this.listened.push(message.event);
      if (message.op === "window:is-maximized") return { value: this.maximized };
      return { value: null };
    }
    const call = { cmd: message.cmd, args: message.args, at: this.calls.length };
    this.calls.push(call);
    this.waiters = this.waiters.filter((w) => !w(call));
    const answer = this.answers[message.cmd];
    try {
      if (answer === undefined) return { error: `Unknown command: ${message.cmd}` };
      const value = typeof answer === "function" ? await answer(message.args) : answer;
      if (value && typeof value === "object" && "error" in value && Object.keys(value).length === 1) return value;
      return { value: value ?? null };
    } catch (error) {
      return { error: String(error?.message ?? error) };
    }
  }

  // Resolves with the first call of `cmd` (already made or still to come).
  nextCall(cmd, timeout = READY_MS) {
    const made = this.calls.find((c) => c.cmd === cmd && !c.seen);
    if (made) {
      made.seen = true;
      return Promise.resolve(made);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no call of ${cmd}`)), timeout);
      this.waiters.push((call) => {
        if (call.cmd !== cmd) return false;
        call.seen = true;
        clearTimeout(timer);
        resolve(call);
        return true;
      });
    });
  }

  commands() {
    return this.calls.map((c) => c.cmd);
  }

  async emit(event, payload = null) {
    await this.page.evaluate(
      ([event, payload]) => window.dispatchEvent(new CustomEvent("quorvel:event", { detail: { event, payload } })),
      [event, payload],
    );
  }

  // The console text of the first message starting with `prefix`.
  async consoleMessage(prefix, timeout = READY_MS) {
    const end = Date.now() + timeout;
    for (;;) {
      const found = this.console.find((m) => m.text.startsWith(prefix));
      if (found) return found;
      if (Date.now() > end) throw new Error(`no console message "${prefix}"`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async close() {
    const violations = await this.page.evaluate(() => window.__cspViolations).catch(() => []);
    for (const v of violations) this.errors.push(`policy violation: ${v}`);
    await this.context.close();
    if (this.errors.length) throw new Error(this.errors.join("\n"));
  }
}

export { Deferred };
