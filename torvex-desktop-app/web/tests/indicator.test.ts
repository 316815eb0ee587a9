import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import IndicatorPill from '../src/lib/components/IndicatorPill.svelte';
import { mock, session, settle } from './helpers';

const text = () => screen.getByTestId('indicator-text').textContent;

describe('IndicatorPill', () => {
  it('follows its own session list and ends a single session', async () => {
    const m = mock();
    m.answers.live_sessions = [session('a', 'Bo')];
    m.answers.end_session = { hold: true };
    render(IndicatorPill);
    await settle();
    expect(text()).toBe('Bo is viewing your screen');
    const end = screen.getByRole('button', { name: 'End' }) as HTMLButtonElement;
    await fireEvent.click(end);
    expect(end.disabled).toBe(true);
    m.settle('end_session', { error: { code: 'unexpected', detail: '' } });
    await settle();
    expect(end.disabled).toBe(false);
    expect(m.callsOf('end_session')).toEqual([{ sessionId: 'a' }]);

    m.emit('compute://sessions', [session('a', null), session('b', 'Cy')]);
    await settle();
    expect(text()).toBe('2 people are viewing your screen');
    expect(screen.queryByRole('button', { name: 'End' })).toBeNull();
    m.emit('compute://sessions', []);
    await settle();
    expect(text()).toBe('0 people are viewing your screen');
  });

  it('keeps a sessions event that came before the first answer', async () => {
    const m = mock();
    m.answers.live_sessions = { hold: true };
    render(IndicatorPill);
    await settle();
    m.emit('compute://sessions', [session('a', 'Bo')]);
    m.settle('live_sessions', []);
    await settle();
    expect(text()).toBe('Bo is viewing your screen');
  });

  // The shell keeps the window off the screen until the page says it is
  // ready: by then the page must show the first list, whichever way it came,
  // and have drawn it; it says so once only.
  it.each([
    { how: 'the first answer', answer: () => [session('a', 'Bo')], event: null, expected: 'Bo is viewing your screen' },
    { how: 'a failed first read', answer: () => ({ error: 'no shell' }), event: null, expected: '0 people are viewing your screen' },
    {
      how: 'an event before a held answer',
      answer: () => ({ hold: true }),
      event: [session('a', 'Cy'), session('b', null)],
      expected: '2 people are viewing your screen',
    },
  ])('tells the shell it is ready once it shows $how', async ({ answer, event, expected }) => {
    const m = mock();
    m.answers.live_sessions = answer();
    const seen: (string | null)[] = [];
    window.webkit!.messageHandlers!.ready = { postMessage: () => seen.push(text()) };
    try {
      render(IndicatorPill);
      expect(seen).toEqual([]);
      await settle();
      if (event) {
        expect(seen).toEqual([]);
        m.emit('compute://sessions', event);
        await settle();
      }
      await vi.waitFor(() => expect(seen).toEqual([expected]));
      m.emit('compute://sessions', []);
      await settle();
      await new Promise((r) => setTimeout(r, 100));
      expect(seen).toEqual([expected]);
    } finally {
      delete window.webkit!.messageHandlers!.ready;
    }
  });

  it('brings the main window forward when clicked', async () => {
    const m = mock();
    m.answers.live_sessions = { error: 'no shell' };
    render(IndicatorPill);
    await settle();
    expect(text()).toBe('0 people are viewing your screen');
    await fireEvent.click(screen.getByTestId('indicator-text'));
    expect(m.callsOf('show_main')).toEqual([{}]);
  });
});
