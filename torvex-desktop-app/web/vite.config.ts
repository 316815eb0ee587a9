import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [sveltekit(), svelteTesting()],
  // The development URL the shell loads in a development run.
  server: { port: 1430, strictPort: true, host: 'localhost' },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/setup.ts'],
    // The suite runs beside the rest of the tree's tests; on a loaded machine a
    // first render in jsdom has taken over 5 s, vitest's own limit.
    testTimeout: 30000,
    maxWorkers: 2,
  },
});
