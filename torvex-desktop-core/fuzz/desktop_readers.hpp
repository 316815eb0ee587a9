#pragma once
// What no input may break in the desktop back end's readers of outside
// bytes: the platform's answers of onboarding and the machine description
// accept or refuse with a reason; an accepted preferences file survives both
// of its writers unchanged, and the file's reader takes from a real file what
// the text reader takes from its text; and the command dispatcher, called with any
// command and any argument payload while no supervisor or update checker is
// managed, answers every call of a known command exactly once before it
// returns, with JSON, opens no address but a Console billing page for
// "open_plans", and leaves a call of an unknown name unanswered.
// Shared by the libFuzzer target and the regular robustness test.
//
// The first input byte picks the reader; the rest is its input:
//   0  the machine description (the identity answer)
//   1  the signed-in user
//   2  a page of organisations or workspaces
//   3  an issued enrollment grant
//   4  the app preferences file
//   5  a command: one byte picks it from the dispatcher's table, one byte
//      says whether the payload is bytes (odd) or JSON text, then the payload
//   6  "name \n payload": a call of any name with a JSON text payload
//   7  the app preferences file, read from a data directory

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "torvex_client_core/origin.hpp"
#include "torvex_desktop_core/description.hpp"
#include "torvex_desktop_core/dispatcher.hpp"
#include "torvex_desktop_core/onboarding.hpp"
#include "torvex_desktop_core/preferences.hpp"
#include "torvex_test_support/fuzz_checks.hpp"

namespace torvex_desktop_core::desktop_fuzz {

using torvex_test::Outcome;
using torvex_test::scratch_dir;
using torvex_test::tally;

inline std::string check_preferences(std::string_view text, Outcome& outcome) {
    auto p = parse_app_preferences(text);
    if (auto broke = tally(p, outcome); !broke.empty() || !p) return broke;
    for (const auto& written : {serialize_app_preferences_file(*p), serialize_app_preferences(*p)}) {
        auto again = parse_app_preferences(written);
        if (!again) return "written preferences do not read back: " + again.error().to_string();
        if (!(*again == *p)) return "written preferences read back another value";
    }
    return {};
}

// The file's reader gives what the text reader gives for a file within the
// bound, and the default for any other.
inline std::string check_preferences_file(std::string_view bytes, Outcome& outcome) {
    const auto path = scratch_dir() / std::string(kPreferencesFileName);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return "cannot open the scratch file";
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!whole) return "cannot write the scratch file";
    const AppPreferences loaded = load_app_preferences(scratch_dir());
    auto parsed = parse_app_preferences(bytes);
    parsed ? ++outcome.accepted : ++outcome.refused;
    const AppPreferences expected = parsed && bytes.size() <= (1u << 16) ? *parsed : AppPreferences{};
    if (!(loaded == expected)) return "the preferences file reads otherwise than its text";
    return {};
}

// The opener records what it is asked to open and opens nothing.
class RecordingOpener final : public UrlOpener {
public:
    void open_url(std::string_view url, std::optional<std::string_view>, Opened done) override {
        opened.emplace_back(url);
        done({});
    }
    std::vector<std::string> opened;
};

// The shell with no managed value: the commands that need the supervisor or
// the update checker refuse at once, the others run.
class BareApp final : public AppHandle {
public:
    boost::asio::any_io_executor runtime() override { return io.get_executor(); }
    std::shared_ptr<ComputeSupervisor> supervisor() override { return nullptr; }
    std::shared_ptr<UpdateCommands> checker() override { return nullptr; }
    UrlOpener& opener() override { return urls; }
    void show_main_window() override {}
    void quit() override {}

    // Never run: a task a command spawns is dropped with it.
    boost::asio::io_context io;
    RecordingOpener urls;
};

struct Answers {
    std::size_t count = 0;
    bool success = false;
    std::string json;
};

inline std::string call(std::string name, CommandPayload payload, Outcome& outcome) {
    const bool known = std::find(command_names().begin(), command_names().end(), name) != command_names().end();
    auto app = std::make_shared<BareApp>();
    auto answers = std::make_shared<Answers>();
    Responder responder([answers](bool success, std::string json) {
        ++answers->count;
        answers->success = success;
        answers->json = std::move(json);
    });
    const bool handled = invoke_handler(name, std::move(payload), responder, app);
    if (handled != known) return "the dispatcher's answer to a name differs from its table";
    if (!known) {
        ++outcome.refused;
        return answers->count == 0 ? std::string() : "a call of an unknown name was answered";
    }
    if (answers->count != 1) return "a call of " + name + " was not answered at once";
    answers->success ? ++outcome.accepted : ++outcome.refused;
    if (!nlohmann::json::accept(answers->json)) return "the answer to " + name + " is not JSON";
    if (name == "open_plans") {
        for (const auto& url : app->urls.opened)
            if (!torvex_client_core::console_billing_url(url)) return "open_plans opened another page than a billing page";
        if (answers->success != !app->urls.opened.empty()) return "open_plans answered otherwise than it opened";
    } else if (name != "open_log_dir" && name != "open_engine_install" && !app->urls.opened.empty()) {
        return name + " opened an address";
    }
    return {};
}

// Two commands that read no argument are not called: the engine probe
// connects to the machine's engine socket, and the quit's task would hold the
// shell that holds the runtime it waits in (its tests drive it).
inline bool left_out(std::string_view name) { return name == "container_engine" || name == "quit_app"; }

inline std::string check_command(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.size() < 2) return {};
    const auto& names = command_names();
    std::string name(names[input[0] % names.size()]);
    if (left_out(name)) return {};
    std::string bytes(reinterpret_cast<const char*>(input.data()) + 2, input.size() - 2);
    CommandPayload payload = input[1] % 2 ? CommandPayload(RawBytes{std::move(bytes)}) : CommandPayload(std::move(bytes));
    return call(std::move(name), std::move(payload), outcome);
}

inline std::string check_named_call(std::string_view input, Outcome& outcome) {
    const auto nl = input.find('\n');
    std::string name(input.substr(0, nl));
    if (left_out(name)) return {};
    std::string payload(nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1));
    return call(std::move(name), CommandPayload(std::move(payload)), outcome);
}

// An empty text when every check held, else what broke.
inline std::string check_desktop_readers(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.empty()) return {};
    const auto rest = input.subspan(1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (input[0] % 8) {
        case 0: return tally(description::decode_machine_description(text), outcome);
        case 1: return tally(decode_signed_in_user(text), outcome);
        case 2: return tally(decode_page(text), outcome);
        case 3: return tally(decode_issued_grant(text), outcome);
        case 4: return check_preferences(text, outcome);
        case 5: return check_command(rest, outcome);
        case 6: return check_named_call(text, outcome);
        default: return check_preferences_file(text, outcome);
    }
}

}  // namespace torvex_desktop_core::desktop_fuzz
