import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The daemon embeds exactly the files this build writes and rewrites their
// root paths ("/assets/...") when it serves them under a base path, so the
// output must stay one script, one sheet, the fonts and the two icons.
export default defineConfig({
  base: '/',
  plugins: [vue({ features: { optionsAPI: false } })],
  css: {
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
    include: ['src/**/__tests__/*.test.js'],
  },
});
