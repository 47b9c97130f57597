import { defineConfig } from 'vitest/config'
import react from '@vitejs/plugin-react'

// The shell serves these files by their exact names, so the names carry no content hash:
// one script, one style sheet, nothing split off.
export const SCRIPT_FILE = 'assets/index-Dg6f3m2e.js'
export const STYLE_FILE = 'assets/index-CZHSxdv7.css'

export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: SCRIPT_FILE,
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.css')) ? STYLE_FILE : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    projects: [
      {
        extends: true,
        test: { name: 'unit', environment: 'jsdom', include: ['src/**/*.test.{ts,tsx}'] },
      },
      {
        // the built page in Debian's chromium
        extends: true,
        test: {
          name: 'browser',
          environment: 'node',
          include: ['browser/**/*.test.ts'],
          globalSetup: ['browser/global-setup.ts'],
          testTimeout: 60_000,
          hookTimeout: 60_000,
        },
      },
    ],
  },
})
