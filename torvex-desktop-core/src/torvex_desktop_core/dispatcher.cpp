#include "torvex_desktop_core/dispatcher.hpp"

#include <cstdlib>
#include <unordered_set>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/text.hpp"
#include "torvex_client_core/origin.hpp"
#include "torvex_compute_core/docker/hardening.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/identity/seed_store.hpp"
#include "torvex_desktop_core/consent.hpp"
#include "torvex_desktop_core/description.hpp"
#include "torvex_desktop_core/host_access/state.hpp"
#include "torvex_desktop_core/onboarding.hpp"
#include "torvex_desktop_core/supervisor.hpp"

namespace torvex_desktop_core {

namespace json = torvex_base::json;
namespace rt = torvex_base::rt;
namespace asio = boost::asio;
using torvex_base::Result;
using torvex_base::unexpected;

// ---------------------------------------------------------------------------
// Responder

struct Responder::Once {
    std::mutex mutex;
    Reply reply;
};

Responder::Responder(Reply reply) : once_(std::make_shared<Once>()) { once_->reply = std::move(reply); }

void Responder::resolve(std::string json) const {
    Reply reply;
    {
        std::lock_guard lock(once_->mutex);
        reply = std::exchange(once_->reply, nullptr);
    }
    if (reply) reply(true, std::move(json));
}

void Responder::reject(std::string json) const {
    Reply reply;
    {
        std::lock_guard lock(once_->mutex);
        reply = std::exchange(once_->reply, nullptr);
    }
    if (reply) reply(false, std::move(json));
}

bool Responder::answered() const {
    std::lock_guard lock(once_->mutex);
    return !once_->reply;
}

// ---------------------------------------------------------------------------
// Answers

std::string encode_capability_list(const std::optional<std::vector<torvex_compute_core::CapabilityEntry>>& list) {
    if (!list) return "null";
    json::ArrayWriter a;
    for (const auto& e : *list) {
        json::ObjectWriter o;
        o.set("kind", e.kind);
        o.set("version", e.version);
        a.push(std::move(o));
    }
    return a.dump().value_or("[]");
}

namespace {

// The shell's commands log under the application library's target.
constexpr std::string_view kOpenLogTarget = "torvex_desktop_app_lib";

// A JSON string; stray bytes of a name or text show as U+FFFD.
std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void answer(const Responder& r, const Result<std::string, UiError>& a) {
    if (a)
        r.resolve(*a);
    else
        r.reject(serialize_ui_error(a.error()));
}

std::string live_sessions_json(const std::vector<host_access::LiveSession>& rows) {
    json::ArrayWriter a;
    for (const auto& row : rows) {
        json::ObjectWriter o;
        o.set("session_id", row.session_id);
        o.set("viewer", row.viewer);
        o.set("since_unix_ms", row.since_unix_ms);
        a.push(std::move(o));
    }
    return a.dump().value_or("[]");
}

std::string machine_description_json(const std::optional<description::MachineDescription>& d) {
    if (!d) return "null";
    auto named = [](const description::NamedRef& r) {
        json::ObjectWriter o;
        o.set("id", r.id);
        o.set("name", r.name);
        return o;
    };
    json::ObjectWriter w;
    w.set("compute", named(d->compute));
    w.set("organization", named(d->organization));
    w.set("workspace", named(d->workspace));
    if (d->owner) {
        json::ObjectWriter owner;
        owner.set("userId", d->owner->user_id);
        owner.set("displayName", d->owner->display_name);
        owner.set("email", d->owner->email);
        w.set("owner", std::move(owner));
    } else {
        w.set("owner", nullptr);
    }
    return w.dump().value_or("null");
}

// ---------------------------------------------------------------------------
// Argument decoding

enum class Runs { inline_, direct, task };

// The member of a refused payload object that the refusal is about: the one
// where reading stopped (a repeated key, a syntax fault or nesting inside
// it), or, for a payload refused only for its size, the largest. So a call
// with one oversized argument is refused naming that argument, whichever the
// command decodes first. Nothing is kept of the values but their sizes.
class FaultyMember {
public:
    explicit FaultyMember(std::size_t max_depth) : max_depth_(max_depth) {}

    // The key, none when the payload is no object or was read whole.
    static std::optional<std::string> of(std::string_view text, const torvex_base::Error& refusal,
                                         std::size_t max_depth) {
        FaultyMember m(max_depth);
        bool whole = false;
        try {
            whole = nlohmann::json::sax_parse(text.begin(), text.end(), &m, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
        } catch (const std::exception&) {
            whole = false;
        }
        std::optional<std::string> key;
        if (!whole)
            key = m.current_member();
        else if (refusal.is(json::JsonError::too_large))
            key = m.largest();
        // A key is named with at most 64 bytes of it.
        if (key) torvex_base::cut_utf8(*key, 64);
        return key;
    }

    bool null() { return value(1); }
    bool boolean(bool) { return value(1); }
    bool number_integer(std::int64_t) { return value(1); }
    bool number_unsigned(std::uint64_t) { return value(1); }
    bool number_float(double, const std::string& s) { return value(s.size()); }
    bool string(std::string& s) { return value(s.size()); }
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        if (depth_ == 0) object_ = true;
        return open();
    }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        if (!keys_.back().insert(k).second) {
            // A repeated argument is itself the one named.
            if (depth_ == 1) repeated_ = k;
            return false;
        }
        if (depth_ != 1) return value(k.size());
        members_.emplace_back(std::move(k), 0);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool value(std::size_t size) {
        if (depth_ >= 1 && !members_.empty()) members_.back().second += size;
        return true;
    }
    bool open() {
        if (++depth_ > max_depth_) return false;
        keys_.emplace_back();
        return depth_ == 1 || value(1);
    }
    bool close() {
        --depth_;
        keys_.pop_back();
        return true;
    }
    std::optional<std::string> current_member() const {
        if (repeated_) return repeated_;
        if (!object_ || members_.empty()) return std::nullopt;
        return members_.back().first;
    }
    std::optional<std::string> largest() const {
        const std::pair<std::string, std::size_t>* best = nullptr;
        for (const auto& m : members_)
            if (!best || m.second > best->second) best = &m;
        if (!object_ || !best) return std::nullopt;
        return best->first;
    }

    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool object_ = false;
    std::vector<std::pair<std::string, std::size_t>> members_;
    std::vector<std::unordered_set<std::string>> keys_;  // of each open object or array
    std::optional<std::string> repeated_;
};

// One call while its parameters are decoded; each getter gives the value or
// the call-level rejection text.
class Call {
public:
    Call(std::string name, CommandPayload payload, Responder responder, std::shared_ptr<AppHandle> app)
        : name(std::move(name)), responder(std::move(responder)), app(std::move(app)), payload_(std::move(payload)) {
        if (const auto* text = std::get_if<std::string>(&payload_)) {
            auto value = json::parse(text->empty() ? std::string_view("null") : std::string_view(*text),
                                     json::Limits{.max_bytes = kMaxPayloadBytes});
            // A payload the reader refuses as a whole (too large, a repeated
            // key) is no payload without keys: each argument is refused with
            // the reader's text. Any other non-object has no keys.
            if (!value) {
                unreadable_ = value.error().to_string();
                faulty_key_ = FaultyMember::of(*text, value.error(), json::kDefaultMaxDepth);
            } else if (value->is_object()) {
                object_ = std::move(*value);
            }
        }
    }

    const std::string name;
    const Responder responder;
    const std::shared_ptr<AppHandle> app;

    // A null is a value of the wrong type here, not an absent key.
    template <class T>
    Result<T, std::string> required(std::string_view key) {
        auto reader = present(key);
        if (!reader) return unexpected(std::move(reader).error());
        if (!*reader) return unexpected(invalid(key, fmt::format("command {} missing required key {}", name, key)));
        auto v = (*reader)->template get<T>(key);
        if (!v) return unexpected(invalid(key, v.error().to_string()));
        return std::move(*v);
    }

    // Absent and null are both "none".
    template <class T>
    Result<std::optional<T>, std::string> optional_value(std::string_view key) {
        auto reader = present(key);
        if (!reader) return unexpected(std::move(reader).error());
        if (!*reader) return std::optional<T>();
        auto v = (*reader)->template optional<T>(key);
        if (!v) return unexpected(invalid(key, v.error().to_string()));
        return std::move(*v);
    }

    Result<std::shared_ptr<ComputeSupervisor>, std::string> supervisor() {
        auto s = app->supervisor();
        if (!s) return unexpected(unregistered("supervisor"));
        return s;
    }
    Result<std::shared_ptr<UpdateCommands>, std::string> checker() {
        auto c = app->checker();
        if (!c) return unexpected(unregistered("checker"));
        return c;
    }

    void reject_call(const std::string& text) const { responder.reject(json_string(text)); }

private:
    // A reader over the payload when it holds `key`, none when it does not.
    Result<std::optional<json::FieldReader>, std::string> present(std::string_view key) const {
        if (std::holds_alternative<RawBytes>(payload_))
            return unexpected(invalid(
                key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name, key)));
        if (unreadable_) return unexpected(invalid(faulty_key_ ? std::string_view(*faulty_key_) : key, *unreadable_));
        if (!object_ || !object_->contains(std::string(key))) return std::optional<json::FieldReader>();
        auto reader = json::FieldReader::of(*object_, name, json::Unknown::skip);
        if (!reader) return unexpected(invalid(key, reader.error().to_string()));
        return std::optional<json::FieldReader>(std::move(*reader));
    }

    std::string invalid(std::string_view key, std::string_view reason) const {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason);
    }
    std::string unregistered(std::string_view parameter) const {
        return fmt::format("the managed value `{}` of command `{}` is not registered", parameter, name);
    }

    CommandPayload payload_;
    std::optional<json::Value> object_;
    std::optional<std::string> unreadable_;
    std::optional<std::string> faulty_key_;  // the member the refusal names
};

// The command's required argument `key`, or the call rejected.
#define TORVEX_ARG(var, expr)          \
    auto var = (expr);                 \
    if (!var) {                        \
        call.reject_call(var.error()); \
        return;                        \
    }

// The body's lambda moves into the task's own frame, so that its captures
// live as long as the body runs; the handle is dropped: nothing cancels it.
template <class F>
void spawn_task(Call& call, F body) {
    rt::spawn(call.app->runtime(), [](F f) -> asio::awaitable<void> { co_await f(); }(std::move(body)));
}

Result<std::string, UiError> null_or(const Result<void, UiError>& r) {
    if (!r) return unexpected(r.error());
    return std::string("null");
}

// Answered once the opener knows whether a handler started. A failure is
// also logged with its cause: the page may show nothing of it (the log
// folder's button has no failure of its own to show).
void open_with_opener(Call& call, std::string_view target, std::string_view what) {
    call.app->opener().open_url(target, std::nullopt, [r = call.responder, what](torvex_base::Status opened) {
        if (!opened) {
            torvex_base::log::warn(kOpenLogTarget, fmt::format("could not open {}: {}", what, opened.error().to_string()));
            r.reject(serialize_ui_error({UiErrorCode::unexpected, opened.error().to_string()}));
        } else {
            r.resolve("null");
        }
    });
}

// "screen_recording" or "accessibility"; their display names.
std::optional<std::string_view> pane_name(std::string_view pane) {
    if (pane == "screen_recording") return "ScreenRecording";
    if (pane == "accessibility") return "Accessibility";
    return std::nullopt;
}

using Handler = void (*)(Call&);

struct Command {
    std::string_view name;
    Runs runs;
    Handler handler;
};

// ---- sign-in and enrollment (their bodies live with the onboarding)

void begin_sign_in(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    TORVEX_ARG(origin, call.optional_value<std::string>("apiOrigin"));
    spawn_task(call, [r = call.responder, app = call.app, sup = *sup, origin = *origin]() -> asio::awaitable<void> {
        auto body = commands::begin_sign_in(sup, app->opener(), origin);
        answer(r, co_await std::move(body));
    });
}

void sign_in_prompt(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    spawn_task(call, [r = call.responder, sup = *sup]() -> asio::awaitable<void> {
        auto body = commands::sign_in_prompt(sup);
        r.resolve(co_await std::move(body));
    });
}

void cancel_sign_in(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    spawn_task(call, [r = call.responder, sup = *sup]() -> asio::awaitable<void> {
        auto body = commands::cancel_sign_in(sup);
        r.resolve(co_await std::move(body));
    });
}

void complete_sign_in(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    spawn_task(call, [r = call.responder, sup = *sup]() -> asio::awaitable<void> {
        auto body = commands::complete_sign_in(sup);
        answer(r, co_await std::move(body));
    });
}

void enroll_in_workspace(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    TORVEX_ARG(org, call.required<std::string>("orgId"));
    TORVEX_ARG(ws, call.required<std::string>("workspaceId"));
    TORVEX_ARG(machine, call.required<std::string>("machineName"));
    spawn_task(call, [r = call.responder, sup = *sup, org = *org, ws = *ws, machine = *machine]() -> asio::awaitable<void> {
        auto body = commands::enroll_in_workspace(sup, org, ws, machine);
        answer(r, co_await std::move(body));
    });
}

template <asio::awaitable<Result<std::string, UiError>> (*Body)(std::shared_ptr<ComputeSupervisor>, Secret<std::string>)>
void grant_command(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    TORVEX_ARG(grant, call.required<std::string>("grant"));
    spawn_task(call, [r = call.responder, sup = *sup, grant = Secret<std::string>(*grant)]() -> asio::awaitable<void> {
        auto body = Body(sup, grant);
        answer(r, co_await std::move(body));
    });
}

// ---- sessions, policy, capabilities, sign-out

void end_session(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    TORVEX_ARG(id, call.required<std::string>("sessionId"));
    spawn_task(call, [r = call.responder, sup = *sup, id = *id]() -> asio::awaitable<void> {
        auto body = sup->end_session(id);
        r.resolve((co_await std::move(body)) ? "true" : "false");
    });
}

template <asio::awaitable<Result<void, UiError>> (ComputeSupervisor::*Op)(bool)>
void setting_command(Call& call, std::string_view key) {
    TORVEX_ARG(sup, call.supervisor());
    TORVEX_ARG(value, call.required<bool>(key));
    spawn_task(call, [r = call.responder, sup = *sup, value = *value]() -> asio::awaitable<void> {
        auto body = ((*sup).*Op)(value);
        answer(r, null_or(co_await std::move(body)));
    });
}
void set_host_access(Call& call) { setting_command<&ComputeSupervisor::set_host_access>(call, "allowed"); }
void set_container_execution(Call& call) {
    setting_command<&ComputeSupervisor::set_container_execution>(call, "allowed");
}
void set_launch_at_login(Call& call) { setting_command<&ComputeSupervisor::set_launch_at_login>(call, "enabled"); }

template <bool ContainersOnly>
void capabilities(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    spawn_task(call, [r = call.responder, sup = *sup]() -> asio::awaitable<void> {
        auto list = ContainersOnly ? co_await sup->host_container_capabilities() : co_await sup->host_capabilities();
        r.resolve(encode_capability_list(list));
    });
}

void sign_out(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    spawn_task(call, [r = call.responder, sup = *sup]() -> asio::awaitable<void> {
        auto body = sup->sign_out();
        answer(r, null_or(co_await std::move(body)));
    });
}

// ---- answered at once

void capture_permissions(Call& call) { call.responder.resolve(R"({"screen_recording":true,"accessibility":true})"); }

void app_version(Call& call) { call.responder.resolve(json_string(kAppVersion)); }

void compute_status(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    call.responder.resolve(serialize_compute_status((*sup)->current_status()));
}

void pending_consent(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    call.responder.resolve(consent::consent_requests_json((*sup)->consent()->pending()));
}

void decide_consent(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    TORVEX_ARG(id, call.required<std::uint64_t>("requestId"));
    TORVEX_ARG(approved, call.required<bool>("approved"));
    (*sup)->consent()->decide_consent(*id, *approved);
    call.responder.resolve("null");
}

void open_plans(Call& call) {
    TORVEX_ARG(url, call.required<std::string>("url"));
    if (!torvex_client_core::console_billing_url(*url)) {
        call.responder.reject(serialize_ui_error({UiErrorCode::unexpected, "not a Console billing page"}));
        return;
    }
    open_with_opener(call, *url, "the plans page");
}

void live_sessions(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    call.responder.resolve(live_sessions_json((*sup)->sessions()->list()));
}

void local_policy(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    call.responder.resolve(serialize_local_policy_json((*sup)->policy()->current()));
}

void app_preferences(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    call.responder.resolve(serialize_app_preferences((*sup)->preferences()->current()));
}

void open_permission_settings(Call& call) {
    TORVEX_ARG(pane, call.required<std::string>("pane"));
    auto shown = pane_name(*pane);
    if (!shown) {
        call.reject_call(fmt::format("invalid args `pane` for command `{}`: key \"pane\" is {}, not one of "
                                     "\"screen_recording\", \"accessibility\"",
                                     call.name, json_string(*pane)));
        return;
    }
    call.responder.reject(serialize_ui_error(
        {UiErrorCode::unexpected, fmt::format("no OS permission pane {} exists on this platform", *shown)}));
}

void reachability(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    call.responder.resolve(json_string(torvex_compute_core::reachability_text(*(*sup)->reachability().state->borrow())));
}

void show_main(Call& call) {
    call.app->show_main_window();
    call.responder.resolve("null");
}

void machine_description(Call& call) {
    TORVEX_ARG(sup, call.supervisor());
    call.responder.resolve(machine_description_json((*sup)->machine()->current()));
}


void open_log_dir(Call& call) {
    auto dir = log_directory();
    if (!dir) {
        call.responder.reject(serialize_ui_error({UiErrorCode::unexpected, dir.error()}));
        return;
    }
    open_with_opener(call, torvex_base::utf8_decode_lossy(dir->string()), "the log folder");
}

void open_engine_install(Call& call) {
    open_with_opener(call, kEngineInstallUrl, "the container engine's installation page");
}

void update_state(Call& call) {
    TORVEX_ARG(checker, call.checker());
    call.responder.resolve((*checker)->state_json());
}

void check_for_update(Call& call) {
    TORVEX_ARG(checker, call.checker());
    spawn_task(call, [r = call.responder, checker = *checker]() -> asio::awaitable<void> {
        co_await checker->check();
        r.resolve("null");
    });
}

void install_update(Call& call) {
    TORVEX_ARG(checker, call.checker());
    spawn_task(call, [r = call.responder, checker = *checker]() -> asio::awaitable<void> {
        auto body = checker->install();
        auto installed = co_await std::move(body);
        answer(r, null_or(installed));
    });
}

void quit_app(Call& call) {
    // Answered first; the shutdown and the exit follow.
    call.responder.resolve("null");
    call.app->quit();
}

void container_engine(Call& call) {
    json::ObjectWriter w;
    w.set("name", kEngineName);
    w.set("or_another", false);
    w.set("denied", torvex_compute_core::docker::hardening::probe_engine_socket());
    call.responder.resolve(w.dump().value_or("null"));
}

#undef TORVEX_ARG

const Command kCommands[] = {
    {"begin_sign_in", Runs::task, begin_sign_in},
    {"sign_in_prompt", Runs::task, sign_in_prompt},
    {"cancel_sign_in", Runs::task, cancel_sign_in},
    {"complete_sign_in", Runs::task, complete_sign_in},
    {"enroll_in_workspace", Runs::task, enroll_in_workspace},
    {"enroll_with_grant", Runs::task, grant_command<commands::enroll_with_grant>},
    {"recover", Runs::task, grant_command<commands::recover>},
    {"restore_with_grant", Runs::task, grant_command<commands::restore_with_grant>},
    {"end_session", Runs::task, end_session},
    {"set_host_access", Runs::task, set_host_access},
    {"set_container_execution", Runs::task, set_container_execution},
    {"set_launch_at_login", Runs::task, set_launch_at_login},
    {"host_capabilities", Runs::task, capabilities<false>},
    {"host_container_capabilities", Runs::task, capabilities<true>},
    {"capture_permissions", Runs::direct, capture_permissions},
    {"app_version", Runs::inline_, app_version},
    {"compute_status", Runs::inline_, compute_status},
    {"pending_consent", Runs::inline_, pending_consent},
    {"decide_consent", Runs::direct, decide_consent},
    {"open_plans", Runs::inline_, open_plans},
    {"live_sessions", Runs::direct, live_sessions},
    {"local_policy", Runs::inline_, local_policy},
    {"app_preferences", Runs::direct, app_preferences},
    {"open_permission_settings", Runs::inline_, open_permission_settings},
    {"reachability", Runs::direct, reachability},
    {"show_main", Runs::inline_, show_main},
    {"machine_description", Runs::direct, machine_description},
    {"open_log_dir", Runs::direct, open_log_dir},
    {"open_engine_install", Runs::direct, open_engine_install},
    {"update_state", Runs::direct, update_state},
    {"check_for_update", Runs::task, check_for_update},
    {"install_update", Runs::task, install_update},
    {"sign_out", Runs::task, sign_out},
    {"quit_app", Runs::direct, quit_app},
    {"container_engine", Runs::inline_, container_engine},
};

}  // namespace

const std::vector<std::string_view>& command_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> v;
        for (const auto& c : kCommands) v.push_back(c.name);
        return v;
    }();
    return names;
}

bool invoke_handler(std::string name, CommandPayload payload, Responder responder, std::shared_ptr<AppHandle> app) {
    const Command* found = nullptr;
    for (const auto& c : kCommands)
        if (c.name == name) found = &c;
    // Not ours: the shell rejects it with its own text.
    if (!found) return false;
    Call call(std::move(name), std::move(payload), std::move(responder), std::move(app));
    found->handler(call);
    return true;
}

torvex_base::Result<std::filesystem::path, std::string> log_directory() {
    std::filesystem::path base;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && std::filesystem::path(data_home).is_absolute()) {
        base = data_home;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return unexpected(std::string("no local data directory: neither XDG_DATA_HOME nor HOME is set"));
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / std::string(torvex_compute_core::kApplicationIdentifier) / "logs";
}

}  // namespace torvex_desktop_core
