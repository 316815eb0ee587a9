// Local time of day: the hour as a plain number, the minutes as two digits.
export function timeOfDay(unixMs: number): string {
  return new Date(unixMs).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

export function checkedAgo(t: number, now: number = Date.now()): string {
  const plural = (n: number, unit: string) => `${n} ${unit}${n === 1 ? '' : 's'} ago`;
  const m = Math.floor((now - t) / 60000);
  if (m < 1) return 'just now';
  if (m < 60) return plural(m, 'minute');
  const h = Math.floor(m / 60);
  if (h < 24) return plural(h, 'hour');
  return plural(Math.floor(h / 24), 'day');
}
