import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import ConsentDialog from '../src/lib/components/ConsentDialog.svelte';
import { describeCapability } from '../src/lib/consent';
import type { ConsentRequest } from '../src/lib/types';
import { mock, settle } from './helpers';

const t0 = Date.UTC(2026, 0, 1, 12);
const request = (r: Partial<ConsentRequest> = {}): ConsentRequest => ({
  request_id: 41,
  session_id: 's1',
  viewer_name: 'Bo',
  viewer_email: 'bo@example.com',
  capabilities: ['view', 'input', 'clipboard', 'audio'],
  expires_at_unix_ms: t0 + 30000,
  ...r,
});
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const countdown = () => screen.getByTestId('countdown').textContent;

describe('ConsentDialog', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(t0);
  });
  afterEach(() => vi.useRealTimers());

  it('describes the request and its capabilities', () => {
    render(ConsentDialog, { request: request() });
    expect(screen.getByRole('dialog', { name: 'Bo wants to view this desktop' })).toBeTruthy();
    expect(screen.getByText('bo@example.com')).toBeTruthy();
    expect(screen.getAllByRole('listitem').map((li) => li.textContent?.trim())).toEqual([
      'See everything on your screen',
      'Control your mouse and keyboard',
      'Read and change your clipboard',
      'audio',
    ]);
    expect(describeCapability('audio').icon).toBe('shield-question');
    expect(describeCapability('constructor').sentence).toBe('constructor');
  });

  it('shows nothing without a request and no description without an email', () => {
    const { rerender } = render(ConsentDialog, { request: null });
    expect(screen.queryByRole('dialog')).toBeNull();
    rerender({ request: request({ viewer_email: null }) });
    expect(screen.getByRole('dialog').getAttribute('aria-describedby')).toBeNull();
  });

  it('ignores clicks for the first 500 ms, then sends the answer', async () => {
    const m = mock();
    render(ConsentDialog, { request: request() });
    expect(button('Allow').disabled).toBe(true);
    await fireEvent.click(button('Allow'));
    await vi.advanceTimersByTimeAsync(499);
    expect(button('Deny').disabled).toBe(true);
    expect(m.callsOf('decide_consent')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(button('Deny').disabled).toBe(false);
    await settle();
    expect(document.activeElement).toBe(button('Deny'));
    await fireEvent.click(button('Allow'));
    await fireEvent.click(button('Deny'));
    expect(m.callsOf('decide_consent')).toEqual([
      { requestId: 41, approved: true },
      { requestId: 41, approved: false },
    ]);
    // The answer changes nothing here: the back end withdraws the request.
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('does not close on Escape', async () => {
    render(ConsentDialog, { request: request() });
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('counts down to the deadline and stops at zero', async () => {
    render(ConsentDialog, { request: request({ expires_at_unix_ms: t0 + 2500 }) });
    expect(countdown()).toBe('Refusing on its own in 3s');
    await vi.advanceTimersByTimeAsync(1000);
    expect(countdown()).toBe('Refusing on its own in 2s');
    await vi.advanceTimersByTimeAsync(5000);
    expect(countdown()).toBe('Refusing on its own in 0s');
  });

  it('shows 0 seconds and an empty bar for a deadline already past, and still unlocks', async () => {
    const { container } = render(ConsentDialog, { request: request({ expires_at_unix_ms: t0 - 1000 }) });
    expect(countdown()).toBe('Refusing on its own in 0s');
    expect((container.ownerDocument.querySelector('.fill') as HTMLElement).style.width).toBe('0%');
    await vi.advanceTimersByTimeAsync(500);
    expect(button('Allow').disabled).toBe(false);
  });

  it('restarts the lock when a new payload arrives', async () => {
    const m = mock();
    const { rerender } = render(ConsentDialog, { request: request() });
    await vi.advanceTimersByTimeAsync(400);
    rerender({ request: request() });
    await vi.advanceTimersByTimeAsync(400);
    expect(button('Allow').disabled).toBe(true);
    await fireEvent.click(button('Allow'));
    await vi.advanceTimersByTimeAsync(100);
    expect(button('Allow').disabled).toBe(false);
    expect(m.callsOf('decide_consent')).toEqual([]);
  });
});
