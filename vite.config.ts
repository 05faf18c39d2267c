import { resolve } from "node:path";
import { defineConfig } from "vite";

const profile = process.env.TESSARY_PROFILE ?? "local";

// The page is embedded into the executable and served at the application's own
// origin, so every asset gets a content-hashed name under /assets/ and the lazy
// parts (local model runtime, PDF library, updater and process interfaces) stay
// separate chunks loaded on first use.
export default defineConfig({
  root: "web",
  base: "/",
  publicDir: false,
  resolve: {
    alias: { "@settings": resolve(import.meta.dirname, `config/settings.${profile}.json`) },
  },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    // The local-model runtime is one large chunk by nature, loaded only on first use.
    chunkSizeWarningLimit: 7000,
  },
  server: { port: 5050, strictPort: true },
});
