import { listen } from './bridge';

// Reads a value once with its command and follows its event from then on. An
// answer that arrives after an event of that name is older than the event and
// is dropped: keeping it would show a stale value until the next change,
// which may never come. A failed read leaves the value to the first event.
export function readAndFollow<T>(
  read: () => Promise<T>,
  event: string,
  store: (value: T) => void,
  onEvent: (payload: T) => void = store,
): () => void {
  let followed = false;
  read().then(
    (value) => {
      if (!followed) store(value);
    },
    () => {},
  );
  const subscription = listen<T>(event, (payload) => {
    followed = true;
    onEvent(payload);
  });
  return () => {
    subscription.then((unsubscribe) => unsubscribe());
  };
}
