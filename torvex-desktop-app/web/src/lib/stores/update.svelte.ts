import * as commands from '../commands';
import { readAndFollow } from '../follow';
import { textForCode, toUiError, uiErrorText } from '../errors';
import type { UiError, UpdateState } from '../types';
import type { UiStore } from './ui.svelte';

export type Verdict = 'neverChecked' | 'checking' | 'checkFailed' | 'current' | 'installing' | 'offering';

export class UpdateStore {
  current = $state<UpdateState | null>(null);
  localFailure = $state<UiError | null>(null);
  private readonly ui: UiStore;

  constructor(ui: UiStore) {
    this.ui = ui;
  }

  failure = $derived<UiError | null>(this.localFailure ?? this.current?.failure ?? null);

  verdict = $derived.by((): Verdict => {
    const c = this.current;
    if (c === null) return 'neverChecked';
    if (c.version === null) {
      if (c.phase === 'checking') return 'checking';
      if (this.failure !== null) return 'checkFailed';
      if (c.lastCheckedUnixMs === null) return 'neverChecked';
      return 'current';
    }
    return c.phase === 'installing' ? 'installing' : 'offering';
  });

  offered = $derived(this.current !== null && this.current.version !== null);
  installing = $derived(this.verdict === 'installing');
  version = $derived(this.current?.version ?? null);
  notes = $derived(this.current?.notes ?? null);
  lastChecked = $derived(this.current?.lastCheckedUnixMs ?? null);
  canInstall = $derived.by(() => this.verdict === 'offering' && this.ui.sessions.length === 0);

  warning = $derived.by(() => {
    if (this.verdict === 'offering' && this.ui.sessions.length > 0) return textForCode('updateWaitsForSession');
    return this.failure ? uiErrorText(this.failure) : null;
  });

  start(): () => void {
    return readAndFollow(commands.update_state, 'compute://update', (state) => (this.current = state));
  }

  private async run(command: () => Promise<unknown>) {
    this.localFailure = null;
    try {
      await command();
    } catch (error) {
      this.localFailure = toUiError(error);
    }
  }

  install(): Promise<void> {
    return this.run(commands.install_update);
  }

  check(): Promise<void> {
    return this.run(commands.check_for_update);
  }
}
