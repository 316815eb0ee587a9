// The one module that speaks to the desktop shell's transport.
//
// Commands: window.webkit.messageHandlers.invoke.postMessage({cmd, args})
// resolves with the command's answer. A command that fails is rejected by the
// shell with the JSON text of its UiError as the error message; a refusal of
// the call itself comes as a JSON string or a plain text, and reaches the
// caller as that text, which toUiError turns into "unexpected". A message
// the page cannot send (a function inside, nesting too deep) is rejected
// here at once: the transport would never answer it.
//
// Events: the shell calls window.__nativeEvent(name, json) with the event's
// payload as JSON text; every handler registered for that name gets the
// parsed value.
//
// Ready: window.webkit.messageHandlers.ready.postMessage(null) tells the shell
// that the page shows what it read, so that a window held back until then
// (the indicator's) can appear with its content rather than empty.

type Handler = (payload: unknown) => void;

interface InvokeHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { invoke?: InvokeHandler; ready?: { postMessage(message: unknown): unknown } } };
    __nativeEvent?: (name: string, json: string) => boolean;
  }
}

const handlers = new Map<string, Set<Handler>>();

function rejectionOf(error: unknown): unknown {
  const message = error instanceof Error ? error.message : error;
  if (typeof message !== 'string') return message;
  try {
    const parsed: unknown = JSON.parse(message);
    if (parsed !== null && typeof parsed === 'object' && 'code' in parsed && 'detail' in parsed) return parsed;
    if (typeof parsed === 'string') return parsed;
  } catch {
    // not JSON: the shell's own text
  }
  return message;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const transport = window.webkit?.messageHandlers?.invoke;
  if (!transport) throw 'the desktop shell is not reachable';
  const sent: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) sent[key] = value;
  const message = { cmd, args: sent };
  try {
    // The transport clones the message the same way; what fails here would
    // leave its promise pending for ever.
    structuredClone(message);
    return (await transport.postMessage(message)) as T;
  } catch (error) {
    throw rejectionOf(error);
  }
}

export function pageReady(): void {
  window.webkit?.messageHandlers?.ready?.postMessage(null);
}

export function listen<T>(name: string, handler: (payload: T) => void): Promise<() => void> {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  const entry = handler as Handler;
  set.add(entry);
  return Promise.resolve(() => {
    set.delete(entry);
  });
}

function deliver(name: string, json: string): boolean {
  const set = handlers.get(name);
  if (!set || set.size === 0) return false;
  let payload: unknown;
  try {
    payload = JSON.parse(json);
  } catch {
    return false;
  }
  for (const handler of [...set]) handler(payload);
  return true;
}

if (typeof window !== 'undefined') window.__nativeEvent = deliver;
