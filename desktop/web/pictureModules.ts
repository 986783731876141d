// The renderer's WebAssembly module, built from its C source by clang for wasm32: once with SIMD
// and once without. The front-end's build emits both as the program's own files; the page's
// import of "virtual:picture-modules" answers their addresses.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

export const PICTURE_SOURCE = fileURLToPath(new URL("./src/lib/session/picture/picture.c", import.meta.url));
export type PictureBuild = "simd" | "plain";
const VIRTUAL = "virtual:picture-modules";

export function compilePicture(build: PictureBuild): Buffer {
  const dir = mkdtempSync(join(tmpdir(), "velmora-picture-"));
  try {
    const out = join(dir, `picture-${build}.wasm`);
    execFileSync("clang-19", [
      "--target=wasm32", "-O3", "-nostdlib", "-Wall", "-Wextra", "-Werror",
      ...(build === "simd" ? ["-msimd128"] : []),
      "-Wl,--no-entry", "-Wl,--export=__heap_base", "-Wl,--strip-all",
      "-o", out, PICTURE_SOURCE,
    ], { stdio: ["ignore", "inherit", "inherit"] });
    return readFileSync(out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export function pictureModules(): Plugin {
  let building = false;
  return {
    name: "velmora-picture-modules",
    configResolved(config) { building = config.command === "build"; },
    resolveId(source) { return source === VIRTUAL ? `\0${VIRTUAL}` : null; },
    load(id) {
      if (id !== `\0${VIRTUAL}`) return null;
      this.addWatchFile(PICTURE_SOURCE);
      // Outside a build (the unit tests) nothing is emitted, and nothing loads the files.
      if (!building) return "export const simd = undefined;\nexport const plain = undefined;\n";
      const lines = (["simd", "plain"] as const).map((build) => {
        const ref = this.emitFile({ type: "asset", name: `picture-${build}.wasm`, source: compilePicture(build) });
        return `export const ${build} = import.meta.ROLLUP_FILE_URL_${ref};`;
      });
      return `${lines.join("\n")}\n`;
    },
  };
}
