declare module "*.css";

// The renderer's WebAssembly builds (pictureModules.ts): their addresses among the program's files.
declare module "virtual:picture-modules" {
  export const simd: string | undefined;
  export const plain: string | undefined;
}
