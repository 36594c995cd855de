import { describe, expect, it } from "vitest";
import { errorText, filterUpdateNote, formatBytes, formatDuration, formatSpeed } from "../../src/lib/format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [1_073_741_823, "1024.0 MB"],
    [1_073_741_824, "1.00 GB"],
    [5_905_580_032, "5.50 GB"],
  ])("%d bytes is %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe("formatDuration", () => {
  it.each([
    [0, "0s"],
    [59, "59s"],
    [60, "1m 0s"],
    [3599, "59m 59s"],
    [3600, "1h 0m 0s"],
    [3661, "1h 1m 1s"],
    [90061, "25h 1m 1s"],
  ])("%d s is %s", (seconds, text) => expect(formatDuration(seconds)).toBe(text));
});

describe("formatSpeed", () => {
  it.each([
    [0, "0B/s"],
    [512.4, "512B/s"],
    // The unit is chosen before rounding.
    [1023.6, "1024B/s"],
    [1024, "1.0KB/s"],
    [1536, "1.5KB/s"],
    [1_048_575, "1024.0KB/s"],
    [1_048_576, "1.0MB/s"],
    [10 * 1_048_576, "10.0MB/s"],
  ])("%d B/s is %s", (rate, text) => expect(formatSpeed(rate)).toBe(text));
});

describe("errorText", () => {
  it.each([
    ["Not logged in", "Not logged in"],
    [new Error("boom"), "boom"],
    [{ message: "from WebKit" }, "from WebKit"],
    [{ code: 3 }, '{"code":3}'],
    [undefined, "undefined"],
  ])("%o reads %s", (error, text) => expect(errorText(error)).toBe(text));
});

describe("filterUpdateNote", () => {
  it.each([
    [51234, "Loaded 51234 rules"],
    [{ rules: 900, failed: [] }, "Loaded 900 rules"],
    [
      { rules: 900, failed: [{ name: "EasyList", reason: "status 500" }, { name: "EasyPrivacy", reason: "rule count fell from 300 to 6" }] },
      "Loaded 900 rules; not updated: EasyList (status 500), EasyPrivacy (rule count fell from 300 to 6)",
    ],
  ])("%j reads %s", (answer, text) => expect(filterUpdateNote(answer)).toBe(text));
});
