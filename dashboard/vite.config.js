import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import { dropClasses } from './scripts/drop-classes.mjs';

// Left out of the sheet; the pages must not use them (scripts/__tests__/drop-classes.test.js).
export const unusedClasses = [
  'btn-check',
  'btn-close-white',
  'btn-lg',
  'btn-link',
  'caption-top',
  'collapse-horizontal',
  'dropdown-center',
  'dropdown-divider',
  'dropdown-header',
  'dropdown-item-text',
  'dropdown-menu-dark',
  'dropdown-menu-end',
  'dropdown-menu-start',
  'dropend',
  'dropstart',
  'dropup',
  'dropup-center',
  'navbar-dark',
  'navbar-expand',
  'navbar-nav',
  'navbar-nav-scroll',
  'navbar-text',
  'offcanvas-bottom',
  'offcanvas-md',
  'offcanvas-start',
  'offcanvas-top',
  'spinner-border',
  'spinner-border-sm',
  'table-active',
  'table-borderless',
  'table-sm',
  'table-striped-columns',
  'u-title',
  'visually-hidden-focusable',
];

// The daemon embeds exactly the files this build writes and rewrites their
// root paths ("/assets/...") when it serves them under a base path, so the
// output must stay one script, one sheet, the fonts and the two icons.
export default defineConfig({
  base: '/',
  // Written out rather than left to the plugin's defaults: no component uses the Options
  // API, and the build carries neither devtools hooks nor hydration details.
  plugins: [vue({ features: { optionsAPI: false, prodDevtools: false, prodHydrationMismatchDetails: false } })],
  css: {
    postcss: {
      // Classes of the toolkit's modules (and uPlot's title) that no page uses.
      plugins: [dropClasses(unusedClasses)],
    },
    preprocessorOptions: {
      scss: {
        // The toolkit's sources still use @import and the old colour functions.
        quietDeps: true,
        silenceDeprecations: ['import', 'global-builtin', 'color-functions', 'if-function'],
      },
    },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 1024,
    rolldownOptions: { checks: { pluginTimings: false } },
  },
  server: {
    proxy: {
      '/api': { target: process.env.SKERRY_URL ?? 'http://127.0.0.1:8080', changeOrigin: true },
    },
  },
  test: {
    include: ['src/**/__tests__/*.test.js', 'scripts/__tests__/*.test.js'],
  },
});
