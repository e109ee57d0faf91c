import { defineConfig } from 'vitest/config';

export default defineConfig({
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The logo stays a file of its own: it is also the program's icon image.
    assetsInlineLimit: 0,
    // One script module and one style sheet, nothing loaded later.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
  },
});
