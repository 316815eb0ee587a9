import { describe, expect, it } from 'vitest';
import { invoke, listen } from '../src/lib/bridge';
import { begin_sign_in, decide_consent, enroll_in_workspace } from '../src/lib/commands';
import { mock } from './helpers';

describe('bridge', () => {
  it('sends camelCase arguments and leaves out keys whose value is undefined', async () => {
    await begin_sign_in();
    await enroll_in_workspace('o', 'w', 'desk');
    await decide_consent(7, true);
    expect(mock().calls).toEqual([
      { cmd: 'begin_sign_in', args: {} },
      { cmd: 'enroll_in_workspace', args: { orgId: 'o', workspaceId: 'w', machineName: 'desk' } },
      { cmd: 'decide_consent', args: { requestId: 7, approved: true } },
    ]);
    expect(Object.hasOwn(mock().calls[0].args, 'apiOrigin')).toBe(false);
  });

  it('rejects with the UiError the shell sent, and with the text of any other refusal', async () => {
    mock().answers.sign_out = { error: { code: 'notSaved', detail: 'disk "full"\n' } };
    mock().answers.quit_app = { error: 'Command quit_app not allowed by ACL' };
    mock().answers.app_version = { error: '{"code":"x"}' };
    await expect(invoke('sign_out')).rejects.toEqual({ code: 'notSaved', detail: 'disk "full"\n' });
    await expect(invoke('quit_app')).rejects.toBe('Command quit_app not allowed by ACL');
    await expect(invoke('app_version')).rejects.toBe('{"code":"x"}');
  });

  it('hands on the text of a refusal the shell sent as a JSON string', async () => {
    mock().answers.open_plans = { error: '"invalid args `url` for command `open_plans`: command open_plans missing required key url"' };
    mock().answers.app_version = { error: '"Command app_versio not found"' };
    await expect(invoke('open_plans')).rejects.toBe(
      'invalid args `url` for command `open_plans`: command open_plans missing required key url',
    );
    await expect(invoke('app_version')).rejects.toBe('Command app_versio not found');
  });

  it('rejects at once a call whose message cannot be sent, with the error the page got', async () => {
    // The shell's transport leaves such a message unanswered.
    const sent: unknown[] = [];
    window.webkit = {
      messageHandlers: {
        invoke: {
          postMessage(message: unknown) {
            sent.push(message);
            return new Promise(() => {});
          },
        },
      },
    };
    const deep: Record<string, unknown> = {};
    let level = deep;
    for (let i = 0; i < 200000; i++) level = (level.a = {}) as Record<string, unknown>;
    const late = new Promise((resolve) => setTimeout(() => resolve('still pending'), 2000));
    for (const args of [{ allowed: () => true }, { nested: deep }]) {
      const outcome = await Promise.race([invoke('set_host_access', args).catch((e: unknown) => ({ rejected: e })), late]);
      expect(outcome).toEqual({ rejected: expect.any(String) });
      expect((outcome as { rejected: string }).rejected).not.toBe('');
    }
    expect(sent).toEqual([]);
  });

  it('fails when no shell is there', async () => {
    delete window.webkit;
    await expect(invoke('app_version')).rejects.toBeTypeOf('string');
  });

  it('delivers parsed event payloads to the handlers of that name until they unsubscribe', async () => {
    const seen: unknown[] = [];
    const stop = await listen('compute://reachability', (p) => seen.push(p));
    expect(mock().emit('compute://reachability', 'reachable')).toBe(true);
    expect(mock().emit('compute://policy', { host_access: 'allowed' })).toBe(false);
    stop();
    mock().emit('compute://reachability', 'unreachable');
    expect(seen).toEqual(['reachable']);
  });
});
