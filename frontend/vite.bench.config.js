// Builds the test bench's browser bundle (injected by the browser tests).
import { defineConfig } from 'vite';

export default defineConfig({
  build: {
    outDir: 'test-build',
    emptyOutDir: true,
    lib: { entry: 'src/lib/bench/browser.js', formats: ['iife'], name: 'TavrinBenchBundle', fileName: () => 'bench.js' },
  },
});
