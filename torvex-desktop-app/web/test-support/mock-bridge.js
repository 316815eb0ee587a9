// A stand-in for the desktop shell's command transport, installed in a page
// (vitest's jsdom window or, through addInitScript, a real browser page).
// It records every call and answers from window.__mock.answers:
//   value                      resolves with it
//   { error: value }           rejects as the shell does (the UiError as JSON text)
//   { hold: true }             stays pending until window.__mock.settle(cmd, …)
//   a function (args) => any   computes one of the above
// A command without an entry answers null. Self-contained on purpose: it is
// serialised into the page by the end-to-end driver.
export function installMockBridge(answers) {
  const mock = {
    answers: answers || {},
    calls: [],
    held: [],
    callsOf(cmd) {
      return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    emit(name, payload) {
      return window.__nativeEvent ? window.__nativeEvent(name, JSON.stringify(payload)) : false;
    },
    // Settles the oldest held call of cmd with a value or { error }.
    settle(cmd, outcome) {
      const i = this.held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`no held call of ${cmd}`);
      const [h] = this.held.splice(i, 1);
      finish(outcome, h.resolve, h.reject);
    },
  };
  function finish(outcome, resolve, reject) {
    if (outcome !== null && typeof outcome === 'object' && 'error' in outcome) {
      const e = outcome.error;
      reject(new Error(typeof e === 'string' ? e : JSON.stringify(e)));
    } else {
      resolve(outcome === undefined ? null : outcome);
    }
  }
  window.__mock = mock;
  window.webkit = {
    messageHandlers: {
      invoke: {
        postMessage(message) {
          const { cmd, args } = structuredClone(message);
          mock.calls.push({ cmd, args });
          let outcome = Object.prototype.hasOwnProperty.call(mock.answers, cmd) ? mock.answers[cmd] : null;
          if (typeof outcome === 'function') outcome = outcome(args);
          return new Promise((resolve, reject) => {
            if (outcome !== null && typeof outcome === 'object' && outcome.hold === true) {
              mock.held.push({ cmd, resolve, reject });
            } else {
              finish(outcome, resolve, reject);
            }
          });
        },
      },
    },
  };
  return mock;
}
