import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import HomePage from '../src/lib/components/HomePage.svelte';
import { uiErrorTexts } from '../src/lib/errors';
import type { LocalPolicy } from '../src/lib/types';
import { allowedPolicy, mock, running, session, settle, stores } from './helpers';

const capture = [{ kind: 'desktop_capture', version: '1' }];

function home(fields: Record<string, unknown> = {}) {
  const s = stores();
  Object.assign(s.ui, { status: running, policy: allowedPolicy, capabilities: capture, reachable: 'reachable', ...fields });
  render(HomePage, { context: s.context });
  return s;
}

const text = (id: string) => screen.queryByTestId(id)?.textContent ?? null;
const blocked: LocalPolicy = { host_access: 'blocked', container_execution: 'blocked' };

describe('HomePage', () => {
  it.each([
    ['one session', { sessions: [session('a', 'Bo')] }, 'Bo is viewing this desktop', 'Turning this off ends the session now.'],
    ['an unnamed viewer', { sessions: [session('a', null)] }, 'Someone is viewing this desktop', 'Turning this off ends the session now.'],
    ['two sessions', { sessions: [session('a', 'Bo'), session('b', null)] }, '2 people are viewing this desktop', 'Turning this off ends all of them now.'],
    ['unreachable', { reachable: 'unreachable' }, 'This machine cannot reach the platform', 'You are asked before anyone connects.'],
    ['no capture', { capabilities: [] }, 'This machine cannot show its desktop', 'You are asked before anyone connects.'],
    ['an owner', { description: { compute: { name: 'c' }, organization: { name: 'o' }, workspace: { name: 'w' }, owner: { displayName: 'A', email: 'a@x' } } },
      'Nobody is viewing this desktop', 'Everyone but you is asked before connecting.'],
    ['host access off', { policy: blocked, capabilities: [] }, 'Nobody can see this desktop', 'Turn on to let people ask to connect.'],
  ])('headline and switch text with %s', (_, fields, headline, description) => {
    home(fields);
    expect(text('headline')).toBe(headline);
    expect(text('offer-description')).toBe(description);
  });

  it('shows only the spinner until the host state is known', () => {
    home({ capabilities: null });
    expect(screen.queryByTestId('headline')).toBeNull();
    expect(screen.queryByRole('switch')).toBeNull();
  });

  it('warns that nobody new can connect while a session is live and the platform is out of reach', () => {
    home({ sessions: [session('a', 'Bo')], reachable: 'unreachable' });
    expect(text('headline')).toBe('Bo is viewing this desktop');
    expect(screen.getByText('This machine cannot reach the platform, so nobody new can connect.')).toBeTruthy();
    expect(text('subline')).toMatch(/^Since \d{1,2}:05/);
  });

  it('shows the capture warning only with host access on', () => {
    home({ capabilities: [] });
    expect(screen.getByText('No desktop session is available to capture, so nobody can connect.')).toBeTruthy();
  });

  it('asks for the opposite of the policy and shows a failure under the switch', async () => {
    const m = mock();
    const { ui } = home({ policy: { host_access: 'blocked', container_execution: 'allowed' } });
    m.answers.set_host_access = { hold: true };
    const offer = screen.getByRole('switch', { name: 'Allow remote access' }) as HTMLButtonElement;
    expect(offer.getAttribute('aria-checked')).toBe('false');
    await fireEvent.click(offer);
    expect(m.callsOf('set_host_access')).toEqual([{ allowed: true }]);
    expect(offer.disabled).toBe(true);
    m.settle('set_host_access', { error: { code: 'notSaved', detail: 'disk' } });
    await settle();
    expect(offer.disabled).toBe(false);
    expect(text('offer-error')).toBe(uiErrorTexts.notSaved);
    // The switch follows the policy event, never the click.
    expect(offer.getAttribute('aria-checked')).toBe('false');
    ui.policy = { host_access: 'allowed', container_execution: 'allowed' };
    await settle();
    expect(offer.getAttribute('aria-checked')).toBe('true');

    await fireEvent.click(screen.getByRole('switch', { name: 'Run workspace apps' }));
    expect(m.callsOf('set_container_execution')).toEqual([{ allowed: false }]);
  });

  it('offers the engine guidance only while workloads are on and unavailable', async () => {
    const m = mock();
    m.answers.container_engine = { name: 'Docker', or_another: false, denied: false };
    home();
    await settle();
    expect(text('workloads-description')).toBe('Offered whenever this machine can take it.');
    expect(text('engine-hint')).toBe(
      "No container engine answers, so workspace apps can't run here. Install Docker and start it; this computer finds it within a few seconds.",
    );
    await fireEvent.click(screen.getByRole('button', { name: 'How to install Docker (opens in your browser)' }));
    expect(m.callsOf('open_engine_install')).toEqual([{}]);
    await settle();
    expect(screen.queryByTestId('engine-install-error')).toBeNull();
  });

  it('says so under the button when the installation page does not open, until it opens', async () => {
    const m = mock();
    m.answers.container_engine = { name: 'Docker', or_another: false, denied: false };
    m.answers.open_engine_install = { error: { code: 'unexpected', detail: 'Operation not supported' } };
    home();
    await settle();
    const button = screen.getByRole('button', { name: 'How to install Docker (opens in your browser)' });
    await fireEvent.click(button);
    await settle();
    expect(text('engine-install-error')).toBe(uiErrorTexts.unexpected);
    m.answers.open_engine_install = null;
    await fireEvent.click(button);
    await settle();
    expect(screen.queryByTestId('engine-install-error')).toBeNull();
  });

  it.each([
    ['denied', { name: 'Docker', denied: true }, /usermod -aG docker/, false],
    ['no answer', { error: { code: 'unexpected', detail: '' } }, /Install a container engine and start it/, true],
  ])('engine answer %s', async (_, answer, hint, button) => {
    mock().answers.container_engine = answer;
    home();
    await settle();
    expect(text('engine-hint')).toMatch(hint);
    expect(screen.queryByRole('button', { name: /How to install/ }) !== null).toBe(button);
  });

  it('shows no engine block with container execution off', async () => {
    home({ policy: { host_access: 'allowed', container_execution: 'blocked' }, capabilities: [] });
    await settle();
    expect(screen.queryByTestId('engine-hint')).toBeNull();
    expect(text('workloads-description')).toBe('Turn on to let this machine run its workspace’s apps.');
  });

  it('disables each End button only while its own command runs', async () => {
    const m = mock();
    m.answers.end_session = { hold: true };
    home({ sessions: [session('a', 'Bo'), session('b', 'Cy')] });
    const [endA, endB] = screen.getAllByRole('button', { name: 'End' }) as HTMLButtonElement[];
    await fireEvent.click(endA);
    expect([endA.disabled, endB.disabled]).toEqual([true, false]);
    await fireEvent.click(endB);
    m.settle('end_session', { error: { code: 'unexpected', detail: '' } });
    await settle();
    expect([endA.disabled, endB.disabled]).toEqual([false, true]);
    m.settle('end_session', null);
    await settle();
    expect(endB.disabled).toBe(false);
    expect(m.callsOf('end_session')).toEqual([{ sessionId: 'a' }, { sessionId: 'b' }]);
    expect(screen.getAllByRole('listitem')).toHaveLength(2);
  });

  it('ends the one live session from its own button', async () => {
    const m = mock();
    home({ sessions: [session('only', 'Bo')] });
    await fireEvent.click(screen.getByRole('button', { name: 'End this session' }));
    expect(m.callsOf('end_session')).toEqual([{ sessionId: 'only' }]);
  });
});
