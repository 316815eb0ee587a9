import type { UiError } from './types';

export const uiErrorTexts: Record<string, string> = {
  signInUnsupported: 'This server does not offer signing in from the app. Ask an administrator for an enrollment grant.',
  signInExpired: 'The sign-in was not approved in time. Start again.',
  signInDenied: 'The sign-in was refused in the browser.',
  signInLost: 'That sign-in is no longer in progress. Start again.',
  badServerAddress: 'That is not a server address. It should look like https://torvex.example.com.',
  wrongServerAddress: 'This server answers to a different address. Use the one below.',
  signInSessionExpired: 'Your sign-in expired while you were choosing. Sign in again.',
  signInRefused: 'This server would not accept the sign-in. It may not be set up for this app — ask an administrator.',
  notAllowed: 'You are not allowed to add machines to that workspace. Ask an administrator for an enrollment grant.',
  offline: 'Cannot reach the server. Check your connection, then try again.',
  unexpectedServerResponse: 'The server answered in a way this app did not expect.',
  planLimit: 'Your plan has no room for this. Remove one you no longer use, or upgrade for more.',
  nameRequired: 'Give this machine a name.',
  alreadyEnrolled: 'This machine is already connected. Disconnect it first from Settings.',
  notEnrolled: 'This machine is not connected yet.',
  enrolledElsewhere: 'This machine is already connected to a different server.',
  grantRejected: 'That grant was refused. It may have been used already or expired.',
  identityRejected: 'The server no longer accepts this machine. Ask an administrator for a recovery grant.',
  organizationSuspended: 'This organization is suspended. Wait for it to resume, or contact support.',
  identityUnusable: 'This machine cannot use its saved identity. Ask an administrator for a recovery grant.',
  machineKeyMissing: 'This machine has lost the key that proves it is itself.',
  stateUnreadable:
    'What this machine saved about itself cannot be read. Restart the app; if that does not help, set it up again.',
  secretStoreUnavailable:
    "This computer's keyring is locked or not running, so this machine can't keep its key. Unlock it (on Linux, the login keyring), then try again.",
  notSaved: 'The change is in force but could not be saved, so a restart will forget it.',
  updateUnverified: 'That update could not be verified, so it was not installed. Tell support.',
  updateNeedsPermission: 'The update needs your permission to install. Try again and approve it.',
  updateNotApplied: 'The update could not be installed. The log folder in Settings has the detail.',
  updateWaitsForSession:
    'Someone started viewing this desktop. Updating restarts the app, so it waits until they are done.',
  unexpected: 'Something went wrong.',
};

export function toUiError(value: unknown): UiError {
  if (value !== null && typeof value === 'object' && 'code' in value && 'detail' in value) return value as UiError;
  return { code: 'unexpected', detail: String(value) };
}

export function textForCode(code: string): string {
  return Object.hasOwn(uiErrorTexts, code) ? uiErrorTexts[code] : uiErrorTexts.unexpected;
}

// " See plans: https://…" reaching the end of the detail.
const plansLink = / See plans: (https:\/\/\S+)$/;

export function uiErrorText(error: UiError): string {
  if (error.code === 'planLimit' && error.detail) {
    const match = plansLink.exec(error.detail);
    return match ? error.detail.slice(0, match.index) : error.detail;
  }
  return textForCode(error.code);
}

export function plansLinkOf(error: UiError): { url: string } | null {
  if (error.code !== 'planLimit') return null;
  const match = plansLink.exec(error.detail);
  return match ? { url: match[1] } : null;
}
