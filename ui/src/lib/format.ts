// Texts for byte counts, durations and transfer rates.

import type { FilterUpdate } from "../types";

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

export function formatBytes(bytes: number): string {
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`;
  if (bytes < GB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${(bytes / GB).toFixed(2)} GB`;
}

export function formatDuration(seconds: number): string {
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = seconds % 60;
  if (hours > 0) return `${hours}h ${minutes}m ${rest}s`;
  if (minutes > 0) return `${minutes}m ${rest}s`;
  return `${rest}s`;
}

// A rate in bytes per second. The unit is chosen before rounding, so
// 1023.6 reads "1024B/s".
export function formatSpeed(bytesPerSecond: number): string {
  if (bytesPerSecond < KB) return `${Math.round(bytesPerSecond)}B/s`;
  const kb = bytesPerSecond / KB;
  if (kb < KB) return `${kb.toFixed(1)}KB/s`;
  return `${(bytesPerSecond / MB).toFixed(1)}MB/s`;
}

// The text of a rejection: the core rejects with its error text; anything
// else (a script error) is shown by its message.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof (error as { message?: unknown }).message === "string") return (error as Error).message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

// The note of "Update Now": the rules loaded, and the lists that were not
// refreshed with why.
export function filterUpdateNote(answer: number | FilterUpdate): string {
  if (typeof answer === "number") return `Loaded ${answer} rules`;
  const failed = answer.failed.map((f) => `${f.name} (${f.reason})`).join(", ");
  return failed ? `Loaded ${answer.rules} rules; not updated: ${failed}` : `Loaded ${answer.rules} rules`;
}
