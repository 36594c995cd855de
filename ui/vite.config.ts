// The front end's build: one script bundle, one style sheet, the entry
// document and the world topology, written to dist/ and embedded into the
// executable. Build settings arrive from CMake as environment variables.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";
import tailwindcss from "@tailwindcss/vite";

const require = createRequire(import.meta.url);
const env = (name: string, fallback = "") => (process.env[name] ?? fallback).replace(/\/+$/, "");

const fontHost = env("QUORVEL_FONT_HOST");
const fontQuery =
  "family=Inter:wght@400;500;600;700;800;900&family=JetBrains+Mono:wght@400;500;600;700&display=swap";

// The web-font import heads the style sheet only when a font host is set:
// an empty setting means the page uses the system fonts and asks no one.
function fontImport(): Plugin {
  return {
    name: "quorvel-font-import",
    enforce: "pre",
    transform(code, id) {
      if (!id.endsWith("/src/styles.css")) return null;
      const line = fontHost ? `@import url("${fontHost}/css2?${fontQuery}");\n` : "";
      return { code: line + code, map: null };
    },
  };
}

// The 110m countries topology, served as "/world-110m.json".
function worldTopology(): Plugin {
  return {
    name: "quorvel-world-topology",
    apply: "build",
    generateBundle() {
      this.emitFile({
        type: "asset",
        fileName: "world-110m.json",
        source: readFileSync(require.resolve("world-atlas/countries-110m.json")),
      });
    },
  };
}

export default defineConfig({
  plugins: [fontImport(), solid(), tailwindcss(), worldTopology()],
  define: {
    __QUORVEL_VERSION__: JSON.stringify(process.env.QUORVEL_VERSION ?? "0.0.0-dev"),
    __QUORVEL_CONNECTIVITY_CHECK_URL__: JSON.stringify(env("QUORVEL_CONNECTIVITY_CHECK_URL")),
    __QUORVEL_SPEED_TEST_URL__: JSON.stringify(env("QUORVEL_SPEED_TEST_URL")),
  },
  server: { port: 1420, strictPort: true },
  build: {
    target: "es2020",
    modulePreload: false,
    cssCodeSplit: false,
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
  },
});
