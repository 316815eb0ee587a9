// The main window's mirror of the back end's state: filled from the commands'
// answers at start, then kept current by the back end's events. Nothing here
// changes a value on its own.
import * as commands from '../commands';
import { readAndFollow } from '../follow';
import type {
  AppPreferences,
  Capability,
  CapturePermissions,
  ComputeStatus,
  ConsentRequest,
  LiveSession,
  LocalPolicy,
  MachineDescription,
  PolicyValue,
  Reachability,
} from '../types';

export type Offer = 'on' | 'off' | 'unavailable' | null;
export type HostState = 'off' | 'ready' | 'viewed' | null;

export const capabilityPollMs = 5000;

export function offer(value: PolicyValue | undefined, capabilities: Capability[] | null, kind: string): Offer {
  if (value === undefined || capabilities === null) return null;
  if (value !== 'allowed') return 'off';
  return capabilities.some((c) => c.kind === kind) ? 'on' : 'unavailable';
}

export function shortComputeId(id: string): string {
  return id.slice(0, 8);
}

export class UiStore {
  status = $state<ComputeStatus | null>(null);
  policy = $state<LocalPolicy | null>(null);
  preferences = $state<AppPreferences | null>(null);
  sessions = $state<LiveSession[]>([]);
  description = $state<MachineDescription | null>(null);
  pending = $state<ConsentRequest[]>([]);
  capabilities = $state<Capability[] | null>(null);
  permissions = $state<CapturePermissions | null>(null);
  reachable = $state<Reachability>('unknown');

  hostCapture = $derived(offer(this.policy?.host_access, this.capabilities, 'desktop_capture'));
  workloads = $derived(offer(this.policy?.container_execution, this.capabilities, 'container_runtime'));

  state = $derived.by((): HostState => {
    if (this.status?.state !== 'running' || this.policy === null) return null;
    if (this.sessions.length > 0) return 'viewed';
    if (this.hostCapture === null || this.reachable === 'unknown') return null;
    return this.hostCapture === 'on' && this.reachable === 'reachable' ? 'ready' : 'off';
  });

  name = $derived.by(() => {
    if (this.description) return this.description.compute.name;
    if (this.status?.state === 'running') return shortComputeId(this.status.identity.compute_id);
    return '';
  });

  owner = $derived(this.description?.owner ?? null);

  place = $derived(
    this.description ? `${this.description.organization.name} / ${this.description.workspace.name}` : '',
  );

  request = $derived<ConsentRequest | null>(this.pending[0] ?? null);

  private readCapabilities() {
    commands.host_capabilities().then(
      (answer) => (this.capabilities = answer),
      () => {},
    );
  }

  start(): () => void {
    const follows = [
      readAndFollow(commands.compute_status, 'compute://status', (v) => (this.status = v), (payload) => {
        const wasRunning = this.status?.state === 'running';
        this.status = payload;
        if (payload.state === 'running' && !wasRunning) this.readCapabilities();
      }),
      readAndFollow(commands.local_policy, 'compute://policy', (v) => (this.policy = v)),
      readAndFollow(commands.app_preferences, 'compute://preferences', (v) => (this.preferences = v)),
      readAndFollow(commands.live_sessions, 'compute://sessions', (v) => (this.sessions = v)),
      readAndFollow(commands.machine_description, 'compute://machine', (v) => (this.description = v)),
      readAndFollow(commands.pending_consent, 'compute://consent', (v) => (this.pending = v)),
      readAndFollow(commands.reachability, 'compute://reachability', (v) => (this.reachable = v)),
    ];
    this.readCapabilities();
    commands.capture_permissions().then(
      (v) => (this.permissions = v),
      () => {},
    );

    const onFocus = () => {
      commands.capture_permissions().then(
        (answer) => {
          const before = this.permissions;
          this.permissions = answer;
          const changed =
            before !== null &&
            (before.screen_recording !== answer.screen_recording || before.accessibility !== answer.accessibility);
          if (changed || this.workloads === 'unavailable') this.readCapabilities();
        },
        () => {},
      );
    };
    window.addEventListener('focus', onFocus);

    const poll = setInterval(() => {
      if (this.workloads !== 'unavailable') return;
      commands.host_container_capabilities().then(
        (list) => {
          if (list.some((c) => c.kind === 'container_runtime')) this.readCapabilities();
        },
        () => {},
      );
    }, capabilityPollMs);

    return () => {
      window.removeEventListener('focus', onFocus);
      clearInterval(poll);
      for (const stop of follows) stop();
    };
  }
}
