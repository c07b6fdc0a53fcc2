import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { noRawMarkup } from './scripts/check-markup.mjs';
import { textsAsData } from './scripts/texts-as-data.mjs';

export default defineConfig({
  base: './',
  plugins: [noRawMarkup(fileURLToPath(new URL('./src', import.meta.url))), textsAsData(fileURLToPath(new URL('./src/lib/i18n/texts.js', import.meta.url))), svelte()],
  // The public vote site's address (TAVRIN_VOTE_SITE) and the storage nodes'
  // domain offered for new nodes (TAVRIN_NODES_DOMAIN) are set for a build.
  define: {
    __TAVRIN_VOTE_SITE__: JSON.stringify(process.env.TAVRIN_VOTE_SITE || 'https://vote.tavrin.gg'),
    __TAVRIN_NODES_DOMAIN__: JSON.stringify(process.env.TAVRIN_NODES_DOMAIN || 'nodes.tavrin.example'),
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // One stylesheet for the whole page, in the order of its sources.
    cssCodeSplit: false,
    // The preview back end is its own script, named so that the application
    // can leave it out (frontend/embed): inside the application the page
    // always has its runtime and never loads it.
    rollupOptions: {
      output: {
        chunkFileNames: (chunk) => (chunk.facadeModuleId?.includes('/src/lib/preview/') ? 'assets/preview-[hash].js' : 'assets/[name]-[hash].js'),
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
    setupFiles: ['tests/unit/warnings.js'],
    // A guard against a hung case, not a speed expectation: a slow or busy
    // machine still passes.
    testTimeout: 300000,
    hookTimeout: 300000,
  },
});
