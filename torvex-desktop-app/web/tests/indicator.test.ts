import { describe, expect, it } from 'vitest';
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
