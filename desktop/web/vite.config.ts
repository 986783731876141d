import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";
import { fileURLToPath } from "node:url";
import { pictureModules } from "./pictureModules";

const here = fileURLToPath(new URL(".", import.meta.url));

// The bundle is embedded into the desktop program, whose policy allows only
// the program's own script files: no inline scripts, no module preload polyfill
// (it would be inlined), and fingerprinted names the asset table can list.
export default defineConfig({
  root: here,
  base: "/",
  plugins: [preact(), pictureModules()],
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        index: `${here}index.html`,
        privacy: `${here}privacy.html`,
        "support/mac-pellwin-permissions": `${here}support/mac-pellwin-permissions.html`,
        "support/mac-rmm-deployment": `${here}support/mac-rmm-deployment.html`,
        "support/mac-intune-deployment": `${here}support/mac-intune-deployment.html`,
        "support/windows-pellwin": `${here}support/windows-pellwin.html`,
        "support/windows-intune-deployment": `${here}support/windows-intune-deployment.html`,
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        // The shared theme is linked by every page, so the bundler names it after
        // its folder; it keeps the entry page's name.
        assetFileNames: (asset) =>
          asset.names.includes("styles.css") ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    root: `${here}../../tests/desktop/web/unit`,
    include: ["**/*.test.ts"],
    environment: "node",
  },
});
