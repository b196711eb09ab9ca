import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The desktop shell embeds whatever dist/ holds: an entry script (app.js), the chunks it loads
// later (app-*.js, for what the first screen does not need) and one style sheet, without
// content hashes.
export default defineConfig({
  base: './',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: '',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    target: 'es2020',
    // The style sheet runs in this WebKit and in the test browsers only; an older target would
    // spell system-ui out as a list of other platforms' fonts, and every family the machine lacks
    // costs a font lookup before the first paint.
    cssTarget: ['safari16', 'chrome111'],
    rollupOptions: {
      output: {
        entryFileNames: 'app.js',
        chunkFileNames: 'app-[name].js',
        assetFileNames: (info) => (info.names?.[0]?.endsWith('.css') ? 'app.css' : '[name][extname]'),
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
  },
})
