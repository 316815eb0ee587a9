#include "torvex_server/input_capture/injection_thread.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "torvex_base/log.hpp"

namespace torvex_server::input_capture {

namespace log = torvex_base::log;
using torvex_base::unexpected;
using torvex_proto::InputEvent;
using Status = torvex_base::Result<void, std::string>;

std::int32_t map_video_to_screen(std::int32_t origin, std::int32_t v, double scale) {
    double scaled = static_cast<double>(v) * scale;
    std::int32_t s = 0;
    if (std::isnan(scaled)) s = 0;
    else if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) s = std::numeric_limits<std::int32_t>::max();
    else if (scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) s = std::numeric_limits<std::int32_t>::min();
    else s = static_cast<std::int32_t>(scaled);
    std::int64_t sum = static_cast<std::int64_t>(origin) + s;
    // The sum wraps as the 32-bit addition of the two values would.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
}

std::int32_t map_screen_to_video(std::int32_t origin, std::int32_t s, double scale) {
    if (!(scale > 0.0)) scale = 1.0;
    const double v = std::floor((static_cast<double>(s) - static_cast<double>(origin)) / scale);
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

InputInjector::InputInjector(GeometryWatch geometry, torvex_base::rt::CancellationToken stop)
    : geometry_(std::move(geometry)), stop_(std::move(stop)) {}

InputInjector::~InputInjector() = default;

InputBackend* InputInjector::backend() {
    if (backend_) return backend_.get();
    auto now = std::chrono::steady_clock::now();
    if (last_failure_ && (now < *last_failure_ || now - *last_failure_ < kBackendRetryHoldOff)) return nullptr;
    auto created = InputBackend::create();
    if (!created) {
        if (!last_failure_) log::error(kLogTarget, fmt::format("input injection is unavailable: {}", created.error()));
        last_failure_ = now;
        return nullptr;
    }
    if (last_failure_) {
        log::info(kLogTarget, "input injection is available again");
        last_failure_.reset();
    }
    backend_ = std::move(*created);
    return backend_.get();
}

void InputInjector::execute(InputCommand command) {
    if (auto* e = std::get_if<InputEvent>(&command.value)) {
        handle_event(*e);
    } else if (auto* act = std::get_if<InputCommand::Act>(&command.value)) {
        auto outcomes = run_actions(*act);
        (void)std::move(act->reply).send(std::move(outcomes));
    } else if (auto* q = std::get_if<InputCommand::CursorPosition>(&command.value)) {
        PointerPosition answer = unexpected(std::string(kBackendUnavailable));
        if (auto* b = backend()) {
            auto pos = b->pointer_position();
            if (pos) {
                auto g = geometry_.borrow();
                answer = std::pair{map_screen_to_video(g->x, pos->first, g->scale),
                                   map_screen_to_video(g->y, pos->second, g->scale)};
            } else answer = unexpected(fmt::format("could not read the pointer position: {}", pos.error()));
        }
        (void)std::move(q->reply).send(std::move(answer));
    }
}

void InputInjector::handle_event(const InputEvent& event) {
    using I = InputEvent::Input;
    switch (event.input.index()) {
        case 0:
            log::error(kLogTarget, "unknown input event, this is a bug!!!");
            return;
        case I::ReleaseAll:
            release_held_input();
            return;
        case I::Keyboard:
            handle_keyboard(std::get<I::Keyboard>(event.input));
            return;
        case I::MouseMove: {
            const auto& m = std::get<I::MouseMove>(event.input);
            auto g = geometry_.borrow();
            std::int32_t sx = map_video_to_screen(g->x, m.x, g->scale);
            std::int32_t sy = map_video_to_screen(g->y, m.y, g->scale);
            auto* b = backend();
            if (!b) return;
            if (auto r = b->move_to(sx, sy); !r)
                log::error(kLogTarget, fmt::format("error moving mouse: x={} y={} {}", sx, sy, r.error()));
            return;
        }
        case I::MouseKey: {
            const auto& m = std::get<I::MouseKey>(event.input);
            MouseButton button = MouseButton::Left;
            if (m.key == 1) button = MouseButton::Middle;
            else if (m.key == 2) button = MouseButton::Right;
            else if (m.key != 0) log::error(kLogTarget, fmt::format("unknown mouse button {}, defaulting to Left", m.key));
            Direction d;
            if (m.event_type == 1) {
                held_buttons_.insert(button);
                d = Direction::Press;
            } else if (m.event_type == 2) {
                held_buttons_.erase(button);
                d = Direction::Release;
            } else {
                log::error(kLogTarget, fmt::format("dropping mouse button event with no direction: key={}", m.key));
                return;
            }
            auto* b = backend();
            if (!b) return;
            if (auto r = b->button(button, d); !r)
                log::error(kLogTarget, fmt::format("error mouse button: key={} error={}", m.key, r.error()));
            return;
        }
        case I::MouseScroll: {
            const auto& s = std::get<I::MouseScroll>(event.input);
            auto* b = backend();
            if (!b) return;
            auto stop = [this] { return stopping(); };
            if (s.y != 0)
                if (auto r = b->scroll(s.y, ScrollAxis::Vertical, stop); !r)
                    log::error(kLogTarget, fmt::format("error scrolling vertically: x={} y={} error={}", s.x, s.y, r.error()));
            if (s.x != 0)
                if (auto r = b->scroll(s.x, ScrollAxis::Horizontal, stop); !r)
                    log::error(kLogTarget, fmt::format("error scrolling horizontally: x={} y={} error={}", s.x, s.y, r.error()));
            return;
        }
    }
}

void InputInjector::handle_keyboard(const torvex_proto::KeyboardEvent& ev) {
    bool down = ev.event_type == "keydown";
    bool up = ev.event_type == "keyup";
    std::optional<InjectKey> k;
    auto m = modifier_for_code(ev.code);
    if (down) {
        k = dom_code_to_key(ev.code, ev.key, ev.alt_key && !ev.ctrl_key);
        if (k && !ev.repeat) {
            auto it = pressed_by_code_.find(ev.code);
            if (it != pressed_by_code_.end()) {
                // One physical key holds one key: a second keydown of the code
                // with another text gives up the first key instead of adding a
                // held key (and a bound keycode) per text.
                if (it->second != *k) {
                    release_key(it->second);
                    it->second = *k;
                }
            } else if (pressed_by_code_.size() >= kMaxPressedCodes && !forget_released_codes()) {
                log::warn(kLogTarget, "too many keys held down, dropping key press");
                return;
            } else {
                pressed_by_code_.emplace(ev.code, *k);
            }
        }
        std::size_t adding = (m && !held_keys_.contains(*m) ? 1 : 0) + (k && !ev.repeat && !held_keys_.contains(*k) ? 1 : 0);
        if (held_keys_.size() + adding > kMaxHeldKeys) {
            if (k && !ev.repeat) pressed_by_code_.erase(ev.code);
            log::warn(kLogTarget, "too many keys held down, dropping key press");
            return;
        }
    } else if (up) {
        if (auto it = pressed_by_code_.find(ev.code); it != pressed_by_code_.end()) {
            k = it->second;
            pressed_by_code_.erase(it);
        }
    }
    if (up) {
        if (m) held_keys_.erase(*m);
        if (k) held_keys_.erase(*k);
    } else if (down && !ev.repeat) {
        if (m) held_keys_.insert(*m);
        if (k) held_keys_.insert(*k);
    }
    if (!down && !up) return;
    auto* b = backend();
    if (!b) return;
    auto press = [&](const InjectKey& key) {
        if (auto r = b->key(key, Direction::Press); !r)
            log::error(kLogTarget, fmt::format("failed to press key: {} {}", key_name(key), r.error()));
    };
    auto release = [&](const InjectKey& key) {
        if (auto r = b->key(key, Direction::Release); !r)
            log::error(kLogTarget, fmt::format("failed to release key: {} {}", key_name(key), r.error()));
    };
    if (down) {
        if (m) press(*m);
        if (k && !ev.repeat) press(*k);
    } else {
        if (m) release(*m);
        if (k) release(*k);
    }
}

void InputInjector::release_key(const InjectKey& key) {
    held_keys_.erase(key);
    auto* b = backend();
    if (!b) return;
    if (auto r = b->key(key, Direction::Release); !r)
        log::error(kLogTarget, fmt::format("failed to release key: {} {}", key_name(key), r.error()));
}

bool InputInjector::forget_released_codes() {
    // Entries whose key is no longer held (a release of all input came
    // between keydown and keyup) only wait for a keyup that may never come.
    std::erase_if(pressed_by_code_, [&](const auto& entry) { return !held_keys_.contains(entry.second); });
    return pressed_by_code_.size() < kMaxPressedCodes;
}

void InputInjector::release_held_input() {
    if (held_keys_.empty() && held_buttons_.empty()) return;
    log::info(kLogTarget, fmt::format("releasing all held input ({} keys, {} buttons)", held_keys_.size(),
                                      held_buttons_.size()));
    auto keys = std::move(held_keys_);
    auto buttons = std::move(held_buttons_);
    held_keys_.clear();
    held_buttons_.clear();
    for (auto button : buttons) {
        auto* b = backend();
        Status r = b ? b->button(button, Direction::Release) : Status(unexpected(std::string(kBackendUnavailable)));
        if (!r) log::error(kLogTarget, fmt::format("failed to release mouse button: {} {}", button_name(button), r.error()));
    }
    auto* b = backend();
    if (!b) return;
    for (const auto& key : keys)
        if (auto r = b->key(key, Direction::Release); !r)
            log::error(kLogTarget, fmt::format("failed to release key: {} {}", key_name(key), r.error()));
}

std::vector<ActionOutcome> InputInjector::run_actions(InputCommand::Act& act) {
    std::vector<ActionOutcome> outcomes;
    outcomes.reserve(act.actions.size());
    bool failed = false;
    for (const auto& action : act.actions) {
        if (failed) {
            outcomes.push_back(ActionOutcome::not_run());
            continue;
        }
        auto r = run_action(action, act.clipboard);
        if (r) {
            outcomes.push_back(ActionOutcome::done());
        } else {
            outcomes.push_back(ActionOutcome::failed(r.error()));
            failed = true;
        }
    }
    return outcomes;
}

Status InputInjector::move_pointer(std::int32_t x, std::int32_t y) {
    auto* b = backend();
    if (!b) return unexpected(std::string(kBackendUnavailable));
    std::int32_t sx = 0, sy = 0;
    {
        auto g = geometry_.borrow();
        sx = map_video_to_screen(g->x, x, g->scale);
        sy = map_video_to_screen(g->y, y, g->scale);
    }
    if (auto r = b->move_to(sx, sy); !r) return unexpected(fmt::format("pointer move to ({}, {}) failed: {}", x, y, r.error()));
    return {};
}

Status InputInjector::press_modifiers(const std::vector<InjectKey>& mods, std::vector<InjectKey>& pressed) {
    for (const auto& m : mods) {
        auto* b = backend();
        Status r = b ? b->key(m, Direction::Press) : Status(unexpected(std::string(kBackendUnavailable)));
        if (!r) return unexpected(fmt::format("modifier {} failed: {}", key_name(m), r.error()));
        held_keys_.insert(m);
        pressed.push_back(m);
    }
    return {};
}

void InputInjector::release_modifiers(std::vector<InjectKey>& pressed) {
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) release_key(*it);
    pressed.clear();
}

Status InputInjector::run_action(const DesktopAction& action, const clipboard_capture::ClipboardCommandChannel& clipboard) {
    if (auto* t = std::get_if<TypeText>(&action)) {
        auto* b = backend();
        if (!b) return unexpected(std::string(kBackendUnavailable));
        if (auto r = b->enter_text(t->text, [this] { return stopping(); }); !r) return unexpected(fmt::format("text entry failed: {}", r.error()));
        return {};
    }
    if (auto* c = std::get_if<KeyChord>(&action)) {
        std::vector<InjectKey> pressed;
        Status result = press_modifiers(c->modifiers, pressed);
        if (result) {
            if (auto* b = backend()) {
                for (std::uint32_t i = 0; i < c->repeat; ++i) {
                    if (stopping()) {
                        result = unexpected(std::string(kInjectionStopping));
                        break;
                    }
                    if (auto r = b->key(c->key, Direction::Click); !r) {
                        result = unexpected(fmt::format("key {} failed: {}", key_name(c->key), r.error()));
                        break;
                    }
                }
            } else {
                result = unexpected(std::string(kBackendUnavailable));
            }
        }
        release_modifiers(pressed);
        return result;
    }
    if (auto* c = std::get_if<Click>(&action)) {
        if (c->at)
            if (auto r = move_pointer(c->at->x, c->at->y); !r) return r;
        std::vector<InjectKey> pressed;
        Status result = press_modifiers(c->modifiers, pressed);
        if (result) {
            if (auto* b = backend()) {
                for (std::uint32_t i = 0; i < c->count; ++i) {
                    if (stopping()) {
                        result = unexpected(std::string(kInjectionStopping));
                        break;
                    }
                    if (auto r = b->button(c->button, Direction::Click); !r) {
                        result = unexpected(fmt::format("{} click failed: {}", button_name(c->button), r.error()));
                        break;
                    }
                }
            } else {
                result = unexpected(std::string(kBackendUnavailable));
            }
        }
        release_modifiers(pressed);
        return result;
    }
    if (auto* m = std::get_if<MouseMove>(&action)) return move_pointer(m->x, m->y);
    if (auto* s = std::get_if<Scroll>(&action)) {
        if (s->at)
            if (auto r = move_pointer(s->at->x, s->at->y); !r) return r;
        auto* b = backend();
        if (!b) return unexpected(std::string(kBackendUnavailable));
        if (auto r = b->scroll(s->amount, s->axis, [this] { return stopping(); }); !r) return unexpected(fmt::format("scroll failed: {}", r.error()));
        return {};
    }
    if (auto* d = std::get_if<Drag>(&action)) {
        std::vector<InjectKey> pressed;
        Status result = press_modifiers(d->modifiers, pressed);
        if (result && d->path.empty()) result = unexpected(std::string("a drag needs at least two points"));
        if (result) result = move_pointer(d->path[0].x, d->path[0].y);
        if (result) {
            auto* b = backend();
            Status press = b ? b->button(MouseButton::Left, Direction::Press) : Status(unexpected(std::string(kBackendUnavailable)));
            if (!press) {
                result = unexpected(fmt::format("drag press failed: {}", press.error()));
            } else {
                held_buttons_.insert(MouseButton::Left);
                for (std::size_t i = 1; i < d->path.size(); ++i) {
                    if (stopping()) {
                        result = unexpected(std::string(kInjectionStopping));
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                    if (auto r = move_pointer(d->path[i].x, d->path[i].y); !r) {
                        result = r;
                        break;
                    }
                }
                auto* b2 = backend();
                Status release = b2 ? b2->button(MouseButton::Left, Direction::Release) : Status(unexpected(std::string(kBackendUnavailable)));
                if (!release) log::error(kLogTarget, fmt::format("failed to release the drag button: {}", release.error()));
                held_buttons_.erase(MouseButton::Left);
            }
        }
        release_modifiers(pressed);
        return result;
    }
    if (auto* s = std::get_if<SetClipboard>(&action)) return set_clipboard(s->text, clipboard);
    return {};
}

Status InputInjector::set_clipboard(const std::string& text, const clipboard_capture::ClipboardCommandChannel& clipboard) {
    using clipboard_capture::ClipboardCommand;
    using clipboard_capture::StageOutcome;
    constexpr const char* kNoAck = "the clipboard did not acknowledge the write";
    std::promise<StageOutcome> promise;
    auto ack = promise.get_future();
    ClipboardCommand::StageClipboardText stage{text, std::move(promise)};
    ClipboardCommand command{std::move(stage)};
    // Waiting for room is bounded too: the clipboard task may itself be
    // waiting for room in this thread's channel (a paste chord), and an
    // unbounded wait here would hold both forever.
    auto room_deadline = std::chrono::steady_clock::now() + kClipboardAckWait;
    for (;;) {
        auto r = clipboard.try_send(std::move(command));
        if (r) break;
        if (r.error() == torvex_base::rt::ChannelError::Closed) return unexpected(std::string("the clipboard service is not running"));
        if (std::chrono::steady_clock::now() >= room_deadline) return unexpected(std::string(kNoAck));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A refused try_send drops the value: each attempt carries a request of its own.
        std::promise<StageOutcome> again;
        ack = again.get_future();
        ClipboardCommand::StageClipboardText retry{text, std::move(again)};
        command = ClipboardCommand{std::move(retry)};
    }
    auto queued = std::chrono::steady_clock::now();
    if (ack.wait_until(queued + kClipboardAckWait) != std::future_status::ready) return unexpected(std::string(kNoAck));
    StageOutcome outcome;
    try {
        outcome = ack.get();
    } catch (const std::future_error&) {
        return unexpected(std::string(kNoAck));
    }
    if (outcome == StageOutcome::Written) return {};
    if (outcome == StageOutcome::Refused) return unexpected(std::string("the desktop refused the clipboard write"));
    return unexpected(std::string("this desktop has no usable clipboard"));
}

void run_input_injection_thread(InputCommandChannel commands, GeometryWatch geometry,
                                torvex_base::rt::CancellationToken shutdown) {
    InputInjector injector(std::move(geometry), shutdown);
    for (;;) {
        auto command = commands.blocking_recv();
        if (!command) break;
        if (shutdown.is_cancelled()) break;
        injector.execute(std::move(*command));
    }
    // Nobody reads the channel any more: later sends fail at once (a paste
    // chord or a release waiting for room would otherwise wait for ever),
    // and queued commands go with their reply slots.
    commands.close();
    while (commands.try_recv()) {
    }
    injector.release_held_input();
    log::info(kLogTarget, "input injection stopped");
}

}  // namespace torvex_server::input_capture
