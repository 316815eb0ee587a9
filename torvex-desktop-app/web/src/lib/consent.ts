export type CapabilityIcon = 'eye' | 'keyboard' | 'clipboard' | 'shield-question';

const known: Record<string, { icon: CapabilityIcon; sentence: string }> = {
  view: { icon: 'eye', sentence: 'See everything on your screen' },
  input: { icon: 'keyboard', sentence: 'Control your mouse and keyboard' },
  clipboard: { icon: 'clipboard', sentence: 'Read and change your clipboard' },
};

export function describeCapability(word: string): { icon: CapabilityIcon; sentence: string } {
  return Object.hasOwn(known, word) ? known[word] : { icon: 'shield-question', sentence: word };
}

export const consentUnlockMs = 500;
export const consentTickMs = 250;

export function countdown(expiresAtUnixMs: number, now: number, total: number) {
  const remaining = Math.max(0, expiresAtUnixMs - now);
  return { seconds: Math.ceil(remaining / 1000), fill: remaining / total };
}
