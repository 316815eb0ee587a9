import { toUiError } from './errors';
import type { UiError } from './types';

// One user action that runs a command: busy while it runs, and the failure of
// the last run, cleared when the next one starts.
export class Action {
  busy = $state(false);
  error = $state<UiError | null>(null);

  async run(action: () => Promise<unknown>): Promise<boolean> {
    this.busy = true;
    this.error = null;
    try {
      await action();
      return true;
    } catch (e) {
      this.error = toUiError(e);
      return false;
    } finally {
      this.busy = false;
    }
  }
}
