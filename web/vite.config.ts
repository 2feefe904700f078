import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { resolve } from 'node:path';
import { readFileSync } from 'node:fs';

const { version } = JSON.parse(readFileSync(resolve(__dirname, 'package.json'), 'utf8')) as { version: string };

// Two pages share one chunk (React, the animation library, the bridge and the
// page kit) and one style sheet; both are named "animations".
export default defineConfig({
  base: '/',
  plugins: [react()],
  define: { __ZEMTI_VERSION__: JSON.stringify(version) },
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(__dirname, 'index.html'),
        'mic-indicator': resolve(__dirname, 'mic-indicator.html'),
      },
      output: {
        manualChunks(id) {
          if (id.includes('node_modules') || id.includes('/src/kit/')) return 'animations';
          return undefined;
        },
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    css: false,
  },
});
