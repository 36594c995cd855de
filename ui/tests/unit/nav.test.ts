import { describe, expect, it } from "vitest";
import { isActive, NAV_ENTRIES } from "../../src/layout/nav";

describe("navigation entries", () => {
  it.each([
    ["/", ["/"]],
    ["/servers", ["/servers"]],
    ["/servers/europe", ["/servers"]],
    ["/settings", ["/settings"]],
    ["/unknown", []],
  ])("at %s the active entries are %j", (path, active) =>
    expect(NAV_ENTRIES.filter((e) => isActive(e.path, path)).map((e) => e.path)).toEqual(active));
});
