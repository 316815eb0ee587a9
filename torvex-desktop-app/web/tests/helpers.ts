import { flushSync, tick } from 'svelte';
import { storeContext } from '../src/lib/context';
import { UiStore } from '../src/lib/stores/ui.svelte';
import { UpdateStore } from '../src/lib/stores/update.svelte';
import type { ComputeStatus, LiveSession, LocalPolicy } from '../src/lib/types';

export const mock = () => window.__mock;

// Lets pending promise callbacks run and the DOM catch up.
export async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await tick();
  flushSync();
}

export const running: ComputeStatus = {
  state: 'running',
  identity: {
    compute_id: 'c0ffee12-3456-7890-abcd-ef0123456789',
    org_id: 'org-1',
    workspace_id: 'ws-1',
    public_nkey: 'UABCDEF',
    api_origin: 'https://platform.example',
  },
};

export const allowedPolicy: LocalPolicy = { host_access: 'allowed', container_execution: 'allowed' };

export function session(id: string, viewer: string | null, since = Date.UTC(2026, 0, 1, 9, 5)): LiveSession {
  return { session_id: id, viewer, since_unix_ms: since };
}

export function stores(navigate: (route: string) => unknown = () => {}) {
  const ui = new UiStore();
  const updates = new UpdateStore(ui);
  return { ui, updates, context: storeContext(ui, updates, navigate) };
}
