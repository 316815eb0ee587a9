import { getContext, setContext } from 'svelte';
import type { UiStore } from './stores/ui.svelte';
import type { UpdateStore } from './stores/update.svelte';

const uiKey = Symbol('ui');
const updateKey = Symbol('update');
const navigateKey = Symbol('navigate');

export type Navigate = (route: string) => unknown;

export function provideStores(ui: UiStore, update: UpdateStore, navigate: Navigate) {
  setContext(uiKey, ui);
  setContext(updateKey, update);
  setContext(navigateKey, navigate);
}

export const useUi = () => getContext<UiStore>(uiKey);
export const useUpdates = () => getContext<UpdateStore>(updateKey);
export const useNavigate = () => getContext<Navigate>(navigateKey);

// The same context as a map, for mounting a page on its own.
export function storeContext(ui: UiStore, update: UpdateStore, navigate: Navigate) {
  return new Map<symbol, unknown>([
    [uiKey, ui],
    [updateKey, update],
    [navigateKey, navigate],
  ]);
}
