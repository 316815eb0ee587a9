import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import SettingsPage from '../src/lib/components/SettingsPage.svelte';
import { textForCode, uiErrorTexts } from '../src/lib/errors';
import { checkedAgo } from '../src/lib/format';
import type { UpdateState } from '../src/lib/types';
import { mock, running, session, settle, stores } from './helpers';

const description = {
  compute: { name: 'Studio' },
  organization: { name: 'Acme' },
  workspace: { name: 'Design' },
  owner: { displayName: 'Ada', email: 'ada@example.com' },
};
const update = (s: Partial<UpdateState>): UpdateState => ({
  phase: 'idle', version: null, notes: null, lastCheckedUnixMs: null, failure: null, ...s,
});

function settings(fields: Record<string, unknown> = {}, current: UpdateState | null = null) {
  const navigate = vi.fn();
  const s = stores(navigate);
  Object.assign(s.ui, { status: running, preferences: { launch_at_login: true }, description, ...fields });
  s.updates.current = current;
  render(SettingsPage, { context: s.context });
  return { ...s, navigate };
}
const text = (id: string) => screen.queryByTestId(id)?.textContent?.replace(/\s+/g, ' ').trim() ?? null;

describe('checkedAgo', () => {
  const now = Date.UTC(2026, 5, 1, 12);
  it.each([
    [59 * 1000, 'just now'],
    [60 * 1000, '1 minute ago'],
    [59 * 60 * 1000, '59 minutes ago'],
    [61 * 60 * 1000, '1 hour ago'],
    [23 * 3600 * 1000 + 59 * 60 * 1000, '23 hours ago'],
    [2 * 86400 * 1000, '2 days ago'],
    [86400 * 1000, '1 day ago'],
  ])('%i ms ago reads "%s"', (ago, expected) => {
    expect(checkedAgo(now - ago, now)).toBe(expected);
  });
});

describe('SettingsPage', () => {
  it('shows the machine, its owner and its identifiers', async () => {
    mock().answers.app_version = '1.1.0';
    settings();
    await settle();
    expect(text('settings-name')).toBe('Studio');
    expect(text('owner')).toBe('Connected by Ada · ada@example.com');
    expect(text('version')).toBe('1.1.0');
    expect(screen.getByText(running.state === 'running' ? running.identity.public_nkey : '')).toBeTruthy();
    expect(text('disconnect-text')).toBe(
      'Studio stays listed in Acme until an administrator archives it. Reconnecting means enrolling again from scratch.',
    );
  });

  it('leaves out what is not known yet', () => {
    settings({ description: null, preferences: null });
    expect(text('owner')).toBeNull();
    expect(text('disconnect-text')).toBe(
      'c0ffee12 stays listed until an administrator archives it. Reconnecting means enrolling again from scratch.',
    );
    expect((screen.getByRole('switch', { name: 'Start at login' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each<[string, UpdateState | null, string]>([
    ['never checked', null, 'Not checked yet.'],
    ['checking', update({ phase: 'checking' }), 'Checking for updates.'],
    ['failed', update({ failure: { code: 'offline', detail: '' } }), 'Could not check for updates.'],
    ['current', update({ lastCheckedUnixMs: Date.now() - 2 * 3600 * 1000 }), 'Up to date. Checked 2 hours ago.'],
    ['offering', update({ version: '1.2.0', lastCheckedUnixMs: Date.now() - 1000 }), '1.2.0 is available. Checked just now.'],
    ['installing', update({ phase: 'installing', version: '1.2.0' }), 'Installing 1.2.0.'],
  ])('update line: %s', (_, current, line) => {
    settings({}, current);
    expect(text('update-line')).toBe(line);
  });

  it('checks now, and offers the update with its notes when one is on offer', async () => {
    const m = mock();
    const { updates, ui } = settings({}, update({ lastCheckedUnixMs: Date.now() }));
    await fireEvent.click(screen.getByRole('button', { name: 'Check now' }));
    expect(m.callsOf('check_for_update')).toEqual([{}]);
    updates.current = update({ version: '1.2.0', notes: 'Faster.\nSafer.' });
    ui.sessions = [session('s', 'Bo')];
    await settle();
    expect(screen.queryByRole('button', { name: 'Check now' })).toBeNull();
    expect((screen.getByRole('button', { name: 'Update and restart' }) as HTMLButtonElement).disabled).toBe(true);
    expect(text('update-warning')).toBe(textForCode('updateWaitsForSession'));
    expect(screen.getByText("What's new in 1.2.0")).toBeTruthy();
    ui.sessions = [];
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Update and restart' }));
    expect(m.callsOf('install_update')).toEqual([{}]);
  });

  it('asks for the opposite launch-at-login value and shows its failure', async () => {
    const m = mock();
    m.answers.set_launch_at_login = { error: { code: 'notSaved', detail: '' } };
    settings();
    expect(screen.getByText('Stops serving this desktop until the next time you log in.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('switch', { name: 'Start at login' }));
    await settle();
    expect(m.callsOf('set_launch_at_login')).toEqual([{ enabled: false }]);
    expect(text('login-error')).toBe(uiErrorTexts.notSaved);
  });

  it('opens the log folder and quits', async () => {
    const m = mock();
    settings();
    await fireEvent.click(screen.getByRole('button', { name: 'Open folder' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Quit' }));
    expect(m.calls.map((c) => c.cmd)).toContain('open_log_dir');
    expect(m.calls.map((c) => c.cmd)).toContain('quit_app');
  });

  it('keeps the dialog open with the error behind it when disconnecting fails, and goes home when it works', async () => {
    const m = mock();
    m.answers.sign_out = { error: { code: 'secretStoreUnavailable', detail: 'locked' } };
    const { navigate } = settings();
    await fireEvent.click(screen.getByRole('button', { name: 'Disconnect this machine' }));
    const dialog = screen.getByRole('dialog', { name: 'Disconnect Studio?' });
    await fireEvent.click(screen.getByRole('button', { name: 'Disconnect' }));
    await settle();
    expect(screen.getByRole('dialog')).toBe(dialog);
    expect(text('disconnect-error')).toBe(uiErrorTexts.secretStoreUnavailable);
    expect(navigate).not.toHaveBeenCalled();

    m.answers.sign_out = null;
    await fireEvent.click(screen.getByRole('button', { name: 'Disconnect' }));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(navigate).toHaveBeenCalledWith('/');
  });

  it('closes the disconnect dialog with Escape and with "Keep it connected"', async () => {
    settings();
    await fireEvent.click(screen.getByRole('button', { name: 'Disconnect this machine' }));
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Disconnect this machine' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Keep it connected' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(mock().callsOf('sign_out')).toEqual([]);
  });
});
