import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The CMake build writes the pages and kit's work files into its own tree.
const out = process.env.TORVEX_UI_OUT ?? 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  compilerOptions: { runes: true },
  kit: {
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', precompress: false, strict: true }),
    outDir: process.env.TORVEX_UI_KIT_DIR ?? '.svelte-kit',
    // Every route is answered with the one fallback page, at any depth.
    paths: { relative: false },
    router: { type: 'pathname' },
  },
};
export default config;
