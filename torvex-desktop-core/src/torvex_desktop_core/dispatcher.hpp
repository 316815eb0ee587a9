#pragma once
// The front end's command dispatcher: the back end's one entrance for the
// pages. A call names one of the 35 commands and carries its arguments as one
// JSON object with camelCase keys (or, from a page that sent bytes, a raw
// payload). The dispatcher decodes the arguments in their declared order,
// then answers at once or runs the command's body as a task of the shared
// runtime, which answers when it ends. A command's own failure is its
// UiError object; a failure of the call itself (a bad or missing argument, a
// managed value not registered) is a JSON string, and nothing of the command
// has run. An unknown name is not handled: the shell rejects it.
//
// It knows nothing of the webview: the shell hands it the call and an
// AppHandle, and carries the answer's bytes back.
//
//   bool handled = invoke_handler("set_host_access", CommandPayload(R"({"allowed":false})"),
//                                 Responder([](bool ok, std::string json) { ... }), app);

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_desktop_core/opener.hpp"
#include "torvex_desktop_core/ui_error.hpp"

namespace torvex_compute_core {
struct CapabilityEntry;
}

namespace torvex_desktop_core {

class ComputeSupervisor;

inline constexpr std::string_view kEngineName = "Docker Engine";
inline constexpr std::string_view kEngineInstallUrl = "https://docs.docker.com/engine/install/";

// A payload the page sent as bytes rather than as a JSON value.
struct RawBytes {
    std::string bytes;
};
// JSON text of the argument value, or raw bytes.
using CommandPayload = std::variant<std::string, RawBytes>;

// Answers one call exactly once: a success body (JSON text) or a rejection
// (a JSON value: a UiError object or a string). Later answers are dropped.
class Responder {
public:
    using Reply = std::function<void(bool success, std::string json)>;
    explicit Responder(Reply reply);
    void resolve(std::string json) const;
    void reject(std::string json) const;
    bool answered() const;

private:
    struct Once;
    std::shared_ptr<Once> once_;
};

// The update checker as the commands use it.
class UpdateCommands {
public:
    virtual ~UpdateCommands() = default;
    // The update state's JSON (phase, version, notes, lastCheckedUnixMs, failure).
    virtual std::string state_json() const = 0;
    // Returns at once while a check or an installation is under way.
    virtual boost::asio::awaitable<void> check() = 0;
    // Does not return on success (the application restarts).
    virtual boost::asio::awaitable<torvex_base::Result<void, UiError>> install() = 0;
};

// The shell as the commands see it: the runtime, the managed values, the
// opener and the windows.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual boost::asio::any_io_executor runtime() = 0;
    // The managed values; null when not registered.
    virtual std::shared_ptr<ComputeSupervisor> supervisor() = 0;
    virtual std::shared_ptr<UpdateCommands> checker() = 0;
    virtual UrlOpener& opener() = 0;
    // Shows the window "main", unminimised and focused; nothing without one.
    virtual void show_main_window() = 0;
    // Starts the application's quit path (the supervisor's shutdown, then
    // the exit with 0) and returns at once.
    virtual void quit() = 0;
};

// The largest payload the arguments are read from.
inline constexpr std::size_t kMaxPayloadBytes = 1 << 20;

// True when `name` is one of the commands (whatever it then answers); false,
// with the call dropped unanswered, for any other name.
bool invoke_handler(std::string name, CommandPayload payload, Responder responder, std::shared_ptr<AppHandle> app);

// The names of all commands, in table order.
const std::vector<std::string_view>& command_names();

// The application's log directory: the XDG data home (when absolute, else
// ~/.local/share), the application identifier, "logs". Neither made nor checked.
torvex_base::Result<std::filesystem::path, std::string> log_directory();

// [{"kind":..,"version":..},...], or null for none.
std::string encode_capability_list(const std::optional<std::vector<torvex_compute_core::CapabilityEntry>>& list);

}  // namespace torvex_desktop_core
