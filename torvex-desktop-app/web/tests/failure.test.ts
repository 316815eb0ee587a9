import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import FailureScreen from '../src/lib/components/FailureScreen.svelte';
import { uiErrorTexts } from '../src/lib/errors';
import { mock, settle } from './helpers';

const failed = (code: string, needs_recovery: boolean, detail = 'daemon: identity refused (401)') => ({
  status: { state: 'failed' as const, failure: { code, detail }, needs_recovery },
});
const heading = () => screen.getByTestId('failure-heading').textContent;

describe('FailureScreen', () => {
  it('only informs while the organization is suspended', () => {
    render(FailureScreen, failed('organizationSuspended', true));
    expect(heading()).toBe(uiErrorTexts.organizationSuspended);
    expect(screen.getByText('Torvex will retry automatically. This machine’s saved identity is kept.')).toBeTruthy();
    expect(screen.queryByLabelText('Recovery grant')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Forget this machine and set it up again' })).toBeNull();
  });

  it('offers no repair when none is needed, and shows an unknown code as "Something went wrong."', () => {
    render(FailureScreen, failed('noSuchCode', false, 'raw detail'));
    expect(heading()).toBe('Something went wrong.');
    expect(screen.getByTestId('failure-detail').textContent).toBe('raw detail');
    expect(screen.queryByLabelText('Recovery grant')).toBeNull();
    expect(screen.getByRole('button', { name: 'Forget this machine and set it up again' })).toBeTruthy();
  });

  it('repairs with the trimmed grant and keeps the grant after a refusal', async () => {
    const m = mock();
    m.answers.recover = { error: { code: 'grantRejected', detail: 'used' } };
    render(FailureScreen, failed('identityRejected', true));
    expect(heading()).toBe(uiErrorTexts.identityRejected);
    const field = screen.getByLabelText('Recovery grant') as HTMLInputElement;
    await fireEvent.input(field, { target: { value: '  rg-7 ' } });
    await fireEvent.submit(field.closest('form')!);
    await settle();
    expect(m.callsOf('recover')).toEqual([{ grant: 'rg-7' }]);
    expect(screen.getByTestId('failure-error').textContent).toBe(uiErrorTexts.grantRejected);
    expect(field.value).toBe('  rg-7 ');
    m.answers.recover = null;
    await fireEvent.submit(field.closest('form')!);
    await settle();
    expect(field.value).toBe('');
    expect(screen.queryByTestId('failure-error')).toBeNull();
  });

  it('shows a failed sign-out in the form behind the open dialog', async () => {
    const m = mock();
    m.answers.sign_out = { error: { code: 'stateUnreadable', detail: '' } };
    render(FailureScreen, failed('machineKeyMissing', true));
    await fireEvent.click(screen.getByRole('button', { name: 'Forget this machine and set it up again' }));
    expect(screen.getByRole('dialog', { name: 'Forget this machine?' })).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Forget it' }));
    await settle();
    expect(m.callsOf('sign_out')).toEqual([{}]);
    expect(screen.getByRole('dialog')).toBeTruthy();
    const error = screen.getByTestId('failure-error');
    expect(error.textContent).toBe(uiErrorTexts.stateUnreadable);
    expect(error.closest('form')).not.toBeNull();

    m.answers.sign_out = null;
    await fireEvent.click(screen.getByRole('button', { name: 'Forget it' }));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
