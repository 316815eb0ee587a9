#pragma once
// The input injection thread "torvex-input": the one place that puts
// synthetic input on the desktop. It executes InputCommand values in arrival
// order against the XTEST back end, remembers what it holds down and
// releases it on request and when it stops.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "torvex_base/rt.hpp"
#include "torvex_display/linux/virtual_display.hpp"
#include "torvex_server/input_capture/input_backend.hpp"
#include "torvex_server/input_capture/input_command.hpp"

namespace torvex_server::input_capture {

using GeometryWatch = torvex_base::rt::WatchReceiver<torvex_display::linux::DisplayGeometry>;

// How long a failed back-end creation holds off the next attempt.
inline constexpr std::chrono::milliseconds kBackendRetryHoldOff{250};
// How long a set-clipboard action waits for the clipboard, from the moment
// it starts to queue its request.
inline constexpr std::chrono::milliseconds kClipboardAckWait{200};
// Codes remembered at once from keydowns not yet released; a real keyboard
// holds a handful, so a keydown beyond this is refused rather than letting a
// viewer grow the table without end.
inline constexpr std::size_t kMaxPressedCodes = 256;
// Keys held down at once, modifiers included. Each code holds one key, so
// this also bounds the spare keycodes bound for held keys.
inline constexpr std::size_t kMaxHeldKeys = 256;

inline constexpr const char* kBackendUnavailable = "the input back end is unavailable on this display";

// Screen position of a viewer's video position: origin + v x scale, truncated
// toward zero and saturated to 32 bits (NaN gives 0).
std::int32_t map_video_to_screen(std::int32_t origin, std::int32_t v, double scale);
// The captured display's position of screen position `s`: (s - origin) /
// scale, rounded down and saturated (a scale that is not positive counts as 1).
std::int32_t map_screen_to_video(std::int32_t origin, std::int32_t s, double scale);

// The thread's state and the execution of one command; the thread body is a
// loop over it. Not thread-safe: one thread owns it.
class InputInjector {
public:
    // `stop`: once cancelled, long steps (scroll clicks, typing, repeats,
    // drags) end early.
    explicit InputInjector(GeometryWatch geometry, torvex_base::rt::CancellationToken stop = torvex_base::rt::CancellationToken());
    ~InputInjector();

    void execute(InputCommand command);
    // Releases every key and button held down through this injector.
    void release_held_input();

    std::size_t held_key_count() const { return held_keys_.size(); }
    std::size_t held_button_count() const { return held_buttons_.size(); }

private:
    InputBackend* backend();
    void handle_event(const torvex_proto::InputEvent& event);
    void handle_keyboard(const torvex_proto::KeyboardEvent& k);
    // Makes room in pressed_by_code_; false when every entry is still held.
    bool forget_released_codes();
    std::vector<ActionOutcome> run_actions(InputCommand::Act& act);
    torvex_base::Result<void, std::string> run_action(const DesktopAction& action,
                                                      const clipboard_capture::ClipboardCommandChannel::Sender& clipboard);
    bool stopping() const { return stop_.is_cancelled(); }
    // Moves the pointer to a point of the captured display.
    torvex_base::Result<void, std::string> move_pointer(std::int32_t x, std::int32_t y);
    torvex_base::Result<void, std::string> press_modifiers(const std::vector<InjectKey>& mods,
                                                           std::vector<InjectKey>& pressed);
    void release_modifiers(std::vector<InjectKey>& pressed);
    // Forgets the key as held and releases it on the desktop.
    void release_key(const InjectKey& key);
    torvex_base::Result<void, std::string> set_clipboard(const std::string& text,
                                                         const clipboard_capture::ClipboardCommandChannel::Sender& clipboard);

    GeometryWatch geometry_;
    torvex_base::rt::CancellationToken stop_;
    std::unique_ptr<InputBackend> backend_;
    std::optional<std::chrono::steady_clock::time_point> last_failure_;
    std::map<std::string, InjectKey> pressed_by_code_;
    std::set<InjectKey> held_keys_;
    std::set<MouseButton> held_buttons_;
};

// The body of "torvex-input": returns when the channel is closed or, at the
// next command, once `shutdown` is cancelled. It holds the channel's
// receiving side: once it has returned, sends of input fail at once.
void run_input_injection_thread(InputCommandChannel::Receiver commands, GeometryWatch geometry,
                                torvex_base::rt::CancellationToken shutdown);

}  // namespace torvex_server::input_capture
