import { afterEach, beforeEach } from 'vitest';
import { cleanup } from '@testing-library/svelte';
import { installMockBridge } from '../test-support/mock-bridge.js';
import '../src/lib/bridge';

declare global {
  interface Window {
    __mock: ReturnType<typeof installMockBridge>;
  }
}

beforeEach(() => {
  installMockBridge({});
});

afterEach(() => {
  cleanup();
});
