// Rendered on the client only: the pages' only partner is the back end.
export const ssr = false;
export const prerender = false;
