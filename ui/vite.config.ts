import { defineConfig } from 'vitest/config';

export default defineConfig({
  build: {
    outDir: 'dist',
    // The browsers that vite 7 aims at by default: the script keeps its modern syntax (WebKitGTK runs
    // it as is) rather than helpers for browsers the window never is.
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
