import type { Handle } from '@sveltejs/kit';

// The page is built once, as the fallback every route answers with. Beside
// its scripts and style sheet it asks at once for the two latin font files
// the first screen is set in, so that the text is drawn in them from the
// first paint rather than in a fallback and then again.
const firstScreenFont = /\/(geist|geist-mono)-latin-wght-normal\.[^/]*\.woff2$/;

export const handle: Handle = ({ event, resolve }) =>
  resolve(event, {
    preload: ({ type, path }) => type === 'js' || type === 'css' || (type === 'font' && firstScreenFont.test(path)),
  });
