import { defineConfig } from 'vitest/config';

export default defineConfig({
  build: {
    outDir: 'dist',
    // Browsers from 2022 on (the window's WebKitGTK is newer): the script keeps its syntax as written
    // rather than gaining helpers for older browsers that the window never is.
    target: ['chrome107', 'edge107', 'firefox104', 'safari16'],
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
