import { describe, expect, it } from 'vitest';
import { plansLinkOf, textForCode, toUiError, uiErrorText, uiErrorTexts } from '../src/lib/errors';

const link = 'https://console.example/billing/plans?org=1';

describe('error texts', () => {
  it('holds one text for each of the 29 codes, in the codes order', () => {
    expect(Object.keys(uiErrorTexts)).toEqual([
      'signInUnsupported', 'signInExpired', 'signInDenied', 'signInLost', 'badServerAddress',
      'wrongServerAddress', 'signInSessionExpired', 'signInRefused', 'notAllowed', 'offline',
      'unexpectedServerResponse', 'planLimit', 'nameRequired', 'alreadyEnrolled', 'notEnrolled',
      'enrolledElsewhere', 'grantRejected', 'identityRejected', 'organizationSuspended', 'identityUnusable',
      'machineKeyMissing', 'stateUnreadable', 'secretStoreUnavailable', 'notSaved', 'updateUnverified',
      'updateNeedsPermission', 'updateNotApplied', 'updateWaitsForSession', 'unexpected',
    ]);
    expect(uiErrorTexts.badServerAddress).toMatch(/^That is not a server address\. It should look like https:\/\/\S+\.$/);
  });

  it.each([
    ['a UiError passes unchanged', { code: 'offline', detail: 'x' }, { code: 'offline', detail: 'x' }],
    ['a shell refusal text', 'Command x not allowed by ACL', { code: 'unexpected', detail: 'Command x not allowed by ACL' }],
    ['null', null, { code: 'unexpected', detail: 'null' }],
    ['an object without detail', { code: 'offline' }, { code: 'unexpected', detail: '[object Object]' }],
    ['an Error', new Error('boom'), { code: 'unexpected', detail: 'Error: boom' }],
  ])('toUiError: %s', (_, value, expected) => {
    expect(toUiError(value)).toEqual(expected);
  });

  it.each([
    ['one sentence then the link', `Your plan allows 3 machines. See plans: ${link}`, 'Your plan allows 3 machines.', link],
    ['empty detail', '', uiErrorTexts.planLimit, null],
    ['link in the middle', `See plans: ${link} and more`, `See plans: ${link} and more`, null],
    ['http link', 'Full. See plans: http://console.example/plans', 'Full. See plans: http://console.example/plans', null],
    ['scheme without anything after it', 'Full. See plans: https://', 'Full. See plans: https://', null],
  ])('planLimit with %s', (_, detail, text, url) => {
    const error = { code: 'planLimit', detail };
    expect(uiErrorText(error)).toBe(text);
    expect(plansLinkOf(error)).toEqual(url === null ? null : { url });
  });

  it('shows the code text, never the detail, for other codes; unknown codes are "Something went wrong."', () => {
    expect(uiErrorText({ code: 'grantRejected', detail: `See plans: ${link}` })).toBe(uiErrorTexts.grantRejected);
    expect(plansLinkOf({ code: 'grantRejected', detail: ` See plans: ${link}` })).toBeNull();
    expect(uiErrorText({ code: 'noSuchCode', detail: 'x' })).toBe('Something went wrong.');
    expect(textForCode('toString')).toBe('Something went wrong.');
    expect(uiErrorText(toUiError('shell said no'))).toBe('Something went wrong.');
  });
});
