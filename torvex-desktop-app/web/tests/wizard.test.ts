import { describe, expect, it, vi, afterEach } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import SetupWizard from '../src/lib/components/SetupWizard.svelte';
import { uiErrorTexts } from '../src/lib/errors';
import { mock, settle } from './helpers';

const prompt = { user_code: 'WXYZ-1234', verification_uri: 'https://console.example:8443/device?code=1' };
const result = {
  email: 'ada@example.com',
  display_name: 'Ada',
  default_machine_name: 'ada-desk',
  workspaces: [
    { org_id: 'o1', org_name: 'Acme', workspace_id: 'w1', workspace_name: 'Design' },
    { org_id: 'o2', org_name: 'Beta', workspace_id: 'w2', workspace_name: 'Ops' },
  ],
  more_workspaces_exist: true,
};

const step = () => screen.getByTestId('step').textContent;
const submit = (label: string) => fireEvent.submit(screen.getByRole('button', { name: label }).closest('form')!);

// Renders the wizard and starts a sign-in whose completion waits.
async function showingCode() {
  const m = mock();
  m.answers.begin_sign_in = prompt;
  m.answers.complete_sign_in = { hold: true };
  render(SetupWizard);
  await settle();
  await submit('Continue');
  await settle();
  return m;
}

async function signedIn(answer: unknown = result) {
  const m = await showingCode();
  m.settle('complete_sign_in', answer);
  await settle();
  return m;
}

describe('SetupWizard', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('signs in, shows the code, then prefills the join form from the result', async () => {
    const m = mock();
    m.answers.begin_sign_in = prompt;
    m.answers.complete_sign_in = { hold: true };
    render(SetupWizard);
    await settle();
    expect(step()).toBe('Step 1 of 3 · Connect');
    expect(screen.getByRole('heading').textContent).toBe('Connect this machine');
    await submit('Continue');
    await settle();
    expect(m.callsOf('begin_sign_in')).toEqual([{}]);
    expect(step()).toBe('Step 2 of 3 · Sign in');
    expect(screen.getByTestId('user-code').textContent).toBe('WXYZ-1234');
    expect(screen.getByText('Your browser is open at console.example:8443.')).toBeTruthy();
    expect((screen.queryByRole('button', { name: 'Continue' }))).toBeNull();

    m.settle('complete_sign_in', result);
    await settle();
    expect(step()).toBe('Step 3 of 3 · Where it joins');
    expect(screen.getByText('Signed in as ada@example.com. That makes you this machine\'s owner.')).toBeTruthy();
    expect((screen.getByLabelText('Machine name') as HTMLInputElement).value).toBe('ada-desk');
    expect((screen.getByLabelText('Workspace') as HTMLSelectElement).value).toBe('o1/w1');
    expect(screen.getByText(/Only the first workspaces are listed/)).toBeTruthy();

    await fireEvent.change(screen.getByLabelText('Workspace'), { target: { value: 'o2/w2' } });
    await fireEvent.input(screen.getByLabelText('Machine name'), { target: { value: '  studio  ' } });
    await submit('Join');
    await settle();
    expect(m.callsOf('enroll_in_workspace')).toEqual([{ orgId: 'o2', workspaceId: 'w2', machineName: 'studio' }]);
  });

  it('turns to the enrollment grant when no workspace is offered, and keeps Join disabled without one', async () => {
    const m = await signedIn({ ...result, workspaces: [], more_workspaces_exist: false });
    expect(screen.getByLabelText('Enrollment grant')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Choose a workspace instead' }));
    expect((screen.getByRole('button', { name: 'Join' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('Choose a workspace')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Use an enrollment grant instead' }));
    await fireEvent.input(screen.getByLabelText('Enrollment grant'), { target: { value: ' tok-1 \n' } });
    await submit('Join');
    await settle();
    expect(m.callsOf('enroll_with_grant')).toEqual([{ grant: 'tok-1' }]);
  });

  it('shows a failed join with its text, and a plans button for a plan limit', async () => {
    const m = await signedIn();
    m.answers.enroll_in_workspace = {
      error: { code: 'planLimit', detail: 'Acme has no room for another machine. See plans: https://console.example/billing' },
    };
    await fireEvent.input(screen.getByLabelText('Machine name'), { target: { value: '   ' } });
    await submit('Join');
    await settle();
    expect(m.callsOf('enroll_in_workspace')[0].machineName).toBe('');
    expect(screen.getByTestId('error').textContent).toBe('Acme has no room for another machine.');
    await fireEvent.click(screen.getByRole('button', { name: 'See plans' }));
    expect(m.callsOf('open_plans')).toEqual([{ url: 'https://console.example/billing' }]);

    m.answers.enroll_in_workspace = { error: { code: 'nameRequired', detail: 'empty' } };
    await submit('Join');
    await settle();
    expect(screen.getByTestId('error').textContent).toBe(uiErrorTexts.nameRequired);
    expect(screen.queryByRole('button', { name: 'See plans' })).toBeNull();
  });

  it('ignores the outcome of a completion that was cancelled', async () => {
    const m = await showingCode();
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await settle();
    expect(m.callsOf('cancel_sign_in')).toHaveLength(1);
    expect(step()).toBe('Step 1 of 3 · Connect');
    m.settle('complete_sign_in', result);
    await settle();
    expect(step()).toBe('Step 1 of 3 · Connect');
    expect(screen.queryByTestId('error')).toBeNull();
  });

  it('leaves the screen as it was when cancelling fails', async () => {
    const m = await signedIn();
    m.answers.cancel_sign_in = { error: { code: 'unexpected', detail: 'x' } };
    await fireEvent.click(screen.getByRole('button', { name: 'Sign in as someone else' }));
    await settle();
    expect(step()).toBe('Step 3 of 3 · Where it joins');
    expect(screen.queryByTestId('error')).toBeNull();
  });

  it('returns to the first screen with the failure of the completion', async () => {
    await signedIn({ error: { code: 'signInExpired', detail: 'late' } });
    expect(step()).toBe('Step 1 of 3 · Connect');
    expect(screen.getByTestId('error').textContent).toBe(uiErrorTexts.signInExpired);
  });

  it('picks up a sign-in still running in the back end', async () => {
    const m = mock();
    m.answers.sign_in_prompt = prompt;
    m.answers.complete_sign_in = { hold: true };
    render(SetupWizard);
    await settle();
    expect(screen.getByTestId('user-code').textContent).toBe('WXYZ-1234');
    expect(m.callsOf('complete_sign_in')).toHaveLength(1);
  });

  async function restoreSignedIn() {
    const m = mock();
    m.answers.begin_sign_in = prompt;
    m.answers.complete_sign_in = { hold: true };
    render(SetupWizard);
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Restore a machine that was connected before' }));
    expect(step()).toBe('Step 1 of 3 · Restore');
    await submit('Sign in to restore');
    await settle();
    expect(step()).toBe('Step 2 of 3 · Sign in');
    m.settle('complete_sign_in', { ...result, email: '' });
    await settle();
    expect(step()).toBe('Step 3 of 3 · Recovery grant');
    return m;
  }

  it('restores with a recovery grant, with its own step names', async () => {
    const m = await restoreSignedIn();
    expect(screen.getByText("Signed in as Ada. That makes you this machine's owner again.")).toBeTruthy();
    await fireEvent.input(screen.getByLabelText('Recovery grant'), { target: { value: ' rg-1 ' } });
    await submit('Restore this machine');
    await settle();
    expect(m.callsOf('restore_with_grant')).toEqual([{ grant: 'rg-1' }]);
  });

  it('keeps the person signed in across a mode switch and clears the grant', async () => {
    await restoreSignedIn();
    await fireEvent.input(screen.getByLabelText('Recovery grant'), { target: { value: 'left' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Set this up as a new machine instead' }));
    expect(step()).toBe('Step 3 of 3 · Where it joins');
    await fireEvent.click(screen.getByRole('button', { name: 'Use an enrollment grant instead' }));
    expect((screen.getByLabelText('Enrollment grant') as HTMLInputElement).value).toBe('');
  });

  it.each([
    ['with clipboard and a URL', true, 'Use https://right.example:8443/api instead.', 'https://right.example:8443/api'],
    ['without a URL', true, 'The server is elsewhere.', null],
    ['without clipboard', false, 'Use https://right.example instead.', null],
  ])('shows a wrong server address %s', async (_, clipboard, detail, url) => {
    const writeText = vi.fn(async () => {});
    if (clipboard) vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    else vi.stubGlobal('navigator', { ...navigator, clipboard: undefined });
    mock().answers.begin_sign_in = { error: { code: 'wrongServerAddress', detail } };
    render(SetupWizard);
    await settle();
    await submit('Continue');
    await settle();
    expect(screen.getByTestId('error').textContent).toBe(uiErrorTexts.wrongServerAddress);
    if (url) {
      const button = screen.getByTitle('Copy this address');
      expect(button.textContent).toContain(url);
      await fireEvent.click(button);
      await settle();
      expect(writeText).toHaveBeenCalledWith(url);
      expect(button.textContent).toContain('Copied');
      expect(screen.queryByTestId('error-detail')).toBeNull();
    } else {
      expect(screen.queryByTitle('Copy this address')).toBeNull();
      expect(screen.getByTestId('error-detail').textContent).toBe(detail);
    }
  });

  it('copies the code and reads "Copy code" again for the next code', async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    const m = await showingCode();
    await fireEvent.click(screen.getByRole('button', { name: 'Copy code' }));
    await settle();
    expect(writeText).toHaveBeenCalledWith('WXYZ-1234');
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
    m.settle('complete_sign_in', { error: { code: 'signInDenied', detail: '' } });
    await settle();
    await submit('Continue');
    await settle();
    expect(screen.getByRole('button', { name: 'Copy code' })).toBeTruthy();
  });
});
