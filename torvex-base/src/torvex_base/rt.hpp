#pragma once
// The async runtime: Boost.Asio with C++20 coroutines, and what the system
// needs on top of it. Include this header (or the rt_*.hpp ones it lists).
//
//   Runtime                 rt_task.hpp      io_context + worker threads + blocking pool
//   spawn, JoinHandle       rt_task.hpp      tasks with join and abort
//   spawn_blocking          rt_blocking.hpp  blocking calls on the blocking pool
//   CancellationToken       rt_cancel.hpp    cancellation with child tokens
//   select                  rt_select.hpp    first of several waits, in priority order
//   sleep, Interval         rt_time.hpp      timers
//   channel, Sender,        rt_channel.hpp   bounded MPMC channels with counted ends,
//   Receiver, oneshot                        and one-shot channels
//   watch                   rt_watch.hpp     latest value + change notification
//   broadcast               rt_broadcast.hpp every receiver sees every value, lag reported
//   AsyncMutex, AsyncRwLock rt_sync.hpp      locks for tasks
//   SignalSet               rt_signal.hpp    SIGINT / SIGTERM / SIGHUP
//
// Idioms:
//
//   namespace rt = torvex_base::rt;
//   using namespace std::chrono_literals;
//
//   // A task that handles messages until its token is cancelled or every
//   // sender is gone and the queue is drained.
//   rt::asio::awaitable<void> worker(rt::Receiver<Msg> rx, rt::CancellationToken token) {
//       for (;;) {
//           auto r = co_await rt::select(token.cancelled(), rx.recv());
//           if (r.index() == 0) co_return;           // cancelled
//           auto msg = std::move(std::get<1>(r));    // Result<Msg, ChannelError>
//           if (!msg) co_return;                     // senders gone, queue drained
//           co_await handle(std::move(*msg));
//       }
//   }
//
//   rt::Runtime runtime;
//   runtime.start();
//   auto [tx, rx] = rt::channel<Msg>(64);            // tx: keep or copy for senders
//   rt::CancellationToken shutdown;
//   auto handle = rt::spawn(runtime.executor(), worker(std::move(rx), shutdown.child()));
//   // once the worker has ended, tx.send() fails with Closed
//   ...
//   shutdown.cancel();                                // or handle.abort()
//   auto outcome = handle.blocking_join();            // from a thread outside the runtime;
//                                                     // co_await handle.join() inside a task
//
// Rules that hold everywhere:
// - Every wait is an Asio asynchronous operation: `co_await` it, or give it to
//   select. Every wait can be cancelled (a select branch that lost, abort(),
//   a stopping runtime); a cancelled wait takes nothing from its primitive
//   and makes `co_await` throw boost::system::system_error(operation_aborted),
//   which unwinds the task. Never swallow that exception.
// - Every other outcome is a value: Result<T, ChannelError>, Result<T, Error>.
// - Never block a runtime thread: blocking calls go through spawn_blocking;
//   the blocking_* functions are for threads outside the runtime.
// - The primitives are safe to use from any thread, tasks or not.
// - GCC 12 destroys twice a lambda with captures, or a brace-built aggregate,
//   created inside a co_await expression (the compiler's fault: a value
//   dropped twice, a counter gone wrong, a crash), and rejects a braced list
//   next to a co_await in one statement. Build such values in a statement of
//   their own and move them in:
//       Msg m{id, std::move(body)};          // not co_await tx.send(Msg{...})
//       co_await tx.send(std::move(m));
//       auto job = [p = path] { return read(p); };
//       co_await rt::spawn_blocking(std::move(job));

#include "torvex_base/rt_blocking.hpp"
#include "torvex_base/rt_broadcast.hpp"
#include "torvex_base/rt_cancel.hpp"
#include "torvex_base/rt_channel.hpp"
#include "torvex_base/rt_select.hpp"
#include "torvex_base/rt_signal.hpp"
#include "torvex_base/rt_sync.hpp"
#include "torvex_base/rt_task.hpp"
#include "torvex_base/rt_time.hpp"
#include "torvex_base/rt_watch.hpp"
