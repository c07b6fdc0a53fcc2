import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { noRawMarkup } from './scripts/check-markup.mjs';

export default defineConfig({
  base: './',
  plugins: [noRawMarkup(fileURLToPath(new URL('./src', import.meta.url))), svelte()],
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
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
  },
});
