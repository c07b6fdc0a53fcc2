import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { noRawMarkup } from './scripts/check-markup.mjs';

export default defineConfig({
  base: './',
  plugins: [noRawMarkup(fileURLToPath(new URL('./src', import.meta.url))), svelte()],
  // The public vote site's address; TAVRIN_VOTE_SITE sets it for a build.
  define: { __TAVRIN_VOTE_SITE__: JSON.stringify(process.env.TAVRIN_VOTE_SITE || 'https://vote.tavrin.gg') },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
  },
});
