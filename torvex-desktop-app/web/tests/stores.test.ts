import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { textForCode } from '../src/lib/errors';
import { UiStore, capabilityPollMs } from '../src/lib/stores/ui.svelte';
import { UpdateStore } from '../src/lib/stores/update.svelte';
import type { UpdateState } from '../src/lib/types';
import { allowedPolicy, mock, running, session, settle } from './helpers';

const capture = [{ kind: 'desktop_capture', version: '1' }];
const both = [...capture, { kind: 'container_runtime', version: '1' }];

describe('UiStore derived values', () => {
  type Case = Partial<Pick<UiStore, 'status' | 'policy' | 'capabilities' | 'reachable' | 'sessions'>>;
  it.each<[string, Case, string | null, string | null, string | null]>([
    ['no status', { policy: allowedPolicy, capabilities: capture, reachable: 'reachable' }, null, 'on', 'unavailable'],
    ['running without policy', { status: running, capabilities: capture, reachable: 'reachable' }, null, null, null],
    ['capabilities missing', { status: running, policy: allowedPolicy, reachable: 'reachable' }, null, null, null],
    ['reachability unknown', { status: running, policy: allowedPolicy, capabilities: capture }, null, 'on', 'unavailable'],
    ['a live session wins at once', { status: running, policy: allowedPolicy, sessions: [session('s', null)] }, 'viewed', null, null],
    ['ready', { status: running, policy: allowedPolicy, capabilities: both, reachable: 'reachable' }, 'ready', 'on', 'on'],
    ['no capture capability', { status: running, policy: allowedPolicy, capabilities: [], reachable: 'reachable' }, 'off', 'unavailable', 'unavailable'],
    ['unreachable', { status: running, policy: allowedPolicy, capabilities: capture, reachable: 'unreachable' }, 'off', 'on', 'unavailable'],
    ['blocked', { status: running, policy: { host_access: 'blocked', container_execution: 'blocked' }, capabilities: both, reachable: 'reachable' }, 'off', 'off', 'off'],
  ])('%s', (_, fields, state, hostCapture, workloads) => {
    const ui = new UiStore();
    Object.assign(ui, fields);
    expect([ui.state, ui.hostCapture, ui.workloads]).toEqual([state, hostCapture, workloads]);
  });

  it('names the machine by its description, else by the short compute id while running', () => {
    const ui = new UiStore();
    expect([ui.name, ui.place, ui.owner]).toEqual(['', '', null]);
    ui.status = running;
    expect([ui.name, ui.place]).toEqual(['c0ffee12', '']);
    ui.description = {
      compute: { id: 'c', name: 'Studio' },
      organization: { id: 'o', name: 'Acme' },
      workspace: { id: 'w', name: 'Design' },
      owner: { userId: 'u', displayName: 'Ada', email: 'ada@example.com' },
    };
    expect([ui.name, ui.place, ui.owner?.displayName]).toEqual(['Studio', 'Acme / Design', 'Ada']);
  });
});

describe('UiStore start', () => {
  afterEach(() => vi.useRealTimers());

  it('reads every value once, follows the seven events and stops following them', async () => {
    const m = mock();
    Object.assign(m.answers, {
      compute_status: { state: 'not_enrolled' },
      local_policy: allowedPolicy,
      app_preferences: { launch_at_login: true },
      live_sessions: [],
      machine_description: null,
      pending_consent: [],
      host_capabilities: capture,
      capture_permissions: { screen_recording: true, accessibility: true },
      reachability: 'reachable',
    });
    const ui = new UiStore();
    const stop = ui.start();
    await settle();
    expect(m.calls.map((c) => c.cmd).sort()).toEqual(
      ['app_preferences', 'capture_permissions', 'compute_status', 'host_capabilities', 'live_sessions',
        'local_policy', 'machine_description', 'pending_consent', 'reachability'],
    );
    expect([ui.status?.state, ui.reachable, ui.preferences?.launch_at_login]).toEqual(['not_enrolled', 'reachable', true]);

    m.calls.length = 0;
    m.emit('compute://status', running);
    m.emit('compute://policy', { host_access: 'blocked', container_execution: 'allowed' });
    m.emit('compute://sessions', [session('s1', 'Bo')]);
    m.emit('compute://consent', [{ request_id: 3 }]);
    m.emit('compute://reachability', 'unreachable');
    m.emit('compute://preferences', { launch_at_login: false });
    m.emit('compute://machine', null);
    await settle();
    expect(ui.status?.state).toBe('running');
    expect(ui.policy?.host_access).toBe('blocked');
    expect(ui.sessions).toHaveLength(1);
    expect(ui.request?.request_id).toBe(3);
    expect(ui.reachable).toBe('unreachable');
    expect(ui.preferences?.launch_at_login).toBe(false);
    // Capabilities are read again on the way into running, and only then.
    expect(m.callsOf('host_capabilities')).toHaveLength(1);
    m.emit('compute://status', running);
    await settle();
    expect(m.callsOf('host_capabilities')).toHaveLength(1);

    stop();
    await settle();
    m.emit('compute://reachability', 'reachable');
    expect(ui.reachable).toBe('unreachable');
  });

  it('keeps the spinner state when compute_status fails, until the first status event', async () => {
    mock().answers.compute_status = { error: { code: 'unexpected', detail: 'x' } };
    const ui = new UiStore();
    const stop = ui.start();
    await settle();
    expect(ui.status).toBeNull();
    mock().emit('compute://status', { state: 'not_enrolled' });
    expect(ui.status?.state).toBe('not_enrolled');
    stop();
  });

  it('keeps an event that came before the first answer of its kind', async () => {
    const m = mock();
    m.answers.compute_status = { hold: true };
    m.answers.live_sessions = { hold: true };
    const ui = new UiStore();
    const stop = ui.start();
    m.emit('compute://status', running);
    m.settle('compute_status', { state: 'not_enrolled' });
    m.settle('live_sessions', [session('s', 'Bo')]);
    await settle();
    expect(ui.status?.state).toBe('running');
    expect(ui.sessions).toHaveLength(1);
    stop();
  });

  it('polls for a container runtime only while workloads are unavailable', async () => {
    vi.useFakeTimers();
    const m = mock();
    let runtimeThere = false;
    Object.assign(m.answers, {
      compute_status: running,
      local_policy: allowedPolicy,
      host_capabilities: () => (runtimeThere ? both : capture),
      host_container_capabilities: () => (runtimeThere ? [{ kind: 'container_runtime', version: '1' }] : []),
    });
    const ui = new UiStore();
    const stop = ui.start();
    await settle();
    expect(ui.workloads).toBe('unavailable');
    await vi.advanceTimersByTimeAsync(capabilityPollMs);
    expect(m.callsOf('host_container_capabilities')).toHaveLength(1);
    expect(m.callsOf('host_capabilities')).toHaveLength(1);
    runtimeThere = true;
    await vi.advanceTimersByTimeAsync(capabilityPollMs);
    await settle();
    expect(m.callsOf('host_capabilities')).toHaveLength(2);
    expect(ui.workloads).toBe('on');
    await vi.advanceTimersByTimeAsync(capabilityPollMs * 3);
    expect(m.callsOf('host_container_capabilities')).toHaveLength(2);
    stop();
  });

  it('on focus re-reads the permissions, and the capabilities when a flag changed', async () => {
    const m = mock();
    let screen = true;
    Object.assign(m.answers, {
      local_policy: { host_access: 'allowed', container_execution: 'blocked' },
      host_capabilities: capture,
      capture_permissions: () => ({ screen_recording: screen, accessibility: true }),
    });
    const ui = new UiStore();
    const stop = ui.start();
    await settle();
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(m.callsOf('capture_permissions')).toHaveLength(2);
    expect(m.callsOf('host_capabilities')).toHaveLength(1);
    screen = false;
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(m.callsOf('host_capabilities')).toHaveLength(2);
    expect(ui.permissions?.screen_recording).toBe(false);
    stop();
    window.dispatchEvent(new Event('focus'));
    expect(m.callsOf('capture_permissions')).toHaveLength(3);
  });
});

describe('UpdateStore', () => {
  const state = (s: Partial<UpdateState>): UpdateState => ({
    phase: 'idle', version: null, notes: null, lastCheckedUnixMs: null, failure: null, ...s,
  });
  const failure = { code: 'offline', detail: 'no route' };

  it.each<[string, UpdateState | null, string]>([
    ['nothing known', null, 'neverChecked'],
    ['initial value', state({}), 'neverChecked'],
    ['checking', state({ phase: 'checking', failure }), 'checking'],
    ['failed check', state({ failure }), 'checkFailed'],
    ['checked', state({ lastCheckedUnixMs: 5 }), 'current'],
    ['offer', state({ version: '1.2.0', lastCheckedUnixMs: 5 }), 'offering'],
    ['installing', state({ phase: 'installing', version: '1.2.0' }), 'installing'],
  ])('verdict: %s', (_, current, verdict) => {
    const updates = new UpdateStore(new UiStore());
    updates.current = current;
    expect(updates.verdict).toBe(verdict);
  });

  it('keeps an event that came before the first answer', async () => {
    mock().answers.update_state = { hold: true };
    const updates = new UpdateStore(new UiStore());
    const stop = updates.start();
    mock().emit('compute://update', state({ version: '2.0.0' }));
    mock().settle('update_state', state({}));
    await settle();
    expect(updates.version).toBe('2.0.0');
    stop();
  });

  it('waits for live sessions before installing, and says why', () => {
    const ui = new UiStore();
    const updates = new UpdateStore(ui);
    updates.current = state({ version: '2.0.0' });
    expect([updates.canInstall, updates.warning]).toEqual([true, null]);
    ui.sessions = [session('s', 'Bo')];
    flushSync();
    expect([updates.canInstall, updates.warning]).toEqual([false, textForCode('updateWaitsForSession')]);
    ui.sessions = [];
    expect(updates.canInstall).toBe(true);
  });

  it('stores a failed command as the local failure and clears it when the next command starts', async () => {
    const m = mock();
    m.answers.check_for_update = { error: failure };
    const updates = new UpdateStore(new UiStore());
    updates.current = state({});
    await updates.check();
    expect([updates.verdict, updates.warning]).toEqual(['checkFailed', textForCode('offline')]);
    m.answers.install_update = { hold: true };
    const installing = updates.install();
    expect(updates.failure).toBeNull();
    m.settle('install_update', null);
    await installing;
    expect(m.calls.map((c) => c.cmd)).toEqual(['check_for_update', 'install_update']);
  });
});
