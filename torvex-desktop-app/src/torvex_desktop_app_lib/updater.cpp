#include "torvex_desktop_app_lib/updater.hpp"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "torvex_base/files.hpp"
#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/url.hpp"
#include "torvex_base/process.hpp"
#include "torvex_client_core/update/minisign.hpp"
#include "torvex_desktop_app_lib/app_handle.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_app_lib/ui_error_json.hpp"

namespace torvex_desktop_app_lib {

namespace log = torvex_base::log;
using torvex_base::unexpected;

std::string_view update_phase_text(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::idle: return "idle";
        case UpdatePhase::checking: return "checking";
        case UpdatePhase::installing: return "installing";
    }
    return "idle";
}

void serialize_update_state(const UpdateState& state, std::string& out) {
    out += R"({"phase":")";
    out += update_phase_text(state.phase);
    out += R"(","version":)";
    auto text = [&](const std::optional<std::string>& v) {
        if (v)
            append_json_string(out, *v);
        else
            out += "null";
    };
    text(state.version);
    out += R"(,"notes":)";
    text(state.notes);
    out += R"(,"lastCheckedUnixMs":)";
    out += state.last_checked_unix_ms ? std::to_string(*state.last_checked_unix_ms) : "null";
    out += R"(,"failure":)";
    if (state.failure)
        write_ui_error_json(*state.failure, out);
    else
        out += "null";
    out += '}';
}

UiErrorCode update_error_code(UpdaterFailureKind kind) {
    using K = UpdaterFailureKind;
    using C = UiErrorCode;
    switch (kind) {
        case K::no_endpoint:
        case K::version:
        case K::manifest_json:
        case K::no_valid_manifest:
        case K::unsupported_arch:
        case K::unsupported_os:
        case K::url:
        case K::target_missing:
        case K::fallback_missing:
        case K::header_value:
        case K::header_name:
        case K::insecure_endpoint: return C::unexpectedServerResponse;
        case K::io:
        case K::extract_path:
        case K::temp_mount:
        case K::install_and_restore:
        case K::binary_not_found:
        case K::temp_dir:
        case K::deb_install:
        case K::package_install:
        case K::invalid_binary: return C::updateNotApplied;
        case K::http:
        case K::download:
        case K::http_build: return C::offline;
        case K::signature:
        case K::signature_base64:
        case K::signature_decode: return C::updateUnverified;
        case K::authentication: return C::updateNeedsPermission;
        case K::date_format:
        case K::signed_version_mismatch:
        case K::signed_version_missing:
        case K::other: return C::unexpected;
    }
    return C::unexpected;
}

UiError update_ui_error(const UpdaterFailure& failure) { return UiError{update_error_code(failure.kind), failure.message}; }

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto since = t.time_since_epoch();
    if (since.count() < 0) return 0;
    auto secs = duration_cast<seconds>(since);
    auto sub_ms = duration_cast<milliseconds>(since - secs).count();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (secs.count() > (kMax - sub_ms) / 1000) return kMax;
    return secs.count() * 1000 + sub_ms;
}

std::string configured_update_endpoint(std::string_view shipped) {
    if (const char* named = std::getenv(std::string(kUpdaterEndpointVariable).c_str()); named && *named) return named;
    return std::string(shipped);
}

std::vector<std::string> default_authenticator() {
    if (::geteuid() == 0) return {};
    return {"/usr/bin/pkexec"};
}

std::string update_target(bool appimage) { return std::string("linux-x86_64-") + (appimage ? "appimage" : "deb"); }

namespace {

class SystemUpdateClock final : public UpdateClock {
public:
    std::int64_t wall_unix_ms() override { return unix_ms(std::chrono::system_clock::now()); }
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> sleep(std::chrono::seconds duration) override { co_await rt::sleep(duration); }
    std::uint32_t random_below(std::uint32_t bound) override {
        // Seeded from the OS entropy source, per thread.
        thread_local std::mt19937_64 generator{std::random_device{}()};
        return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(generator);
    }
};

std::string_view reason_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// Manifests come over https; plain http only from this machine itself (a
// local stand-in of the platform), where nothing crosses a network. The
// artefact is verified against the built-in key either way.
bool acceptable_manifest_address(std::string_view url) {
    if (url.starts_with("https://")) return true;
    auto parsed = torvex_base::url::parse(url);
    if (!parsed || parsed->scheme != "http" || !parsed->host) return false;
    const auto& host = *parsed->host;
    if (parsed->host_kind == torvex_base::url::HostKind::ipv4) return host.starts_with("127.");
    if (parsed->host_kind == torvex_base::url::HostKind::ipv6) return host == "[::1]";
    return host == "localhost";
}

constexpr std::size_t kManifestMaxBytes = 1 << 20;
constexpr std::size_t kArtifactMaxBytes = std::size_t{1} << 30;

class HttpUpdater final : public Updater {
public:
    HttpUpdater(asio::any_io_executor executor, HttpUpdaterSettings settings)
        : executor_(std::move(executor)), settings_(std::move(settings)) {}

    asio::awaitable<torvex_base::Result<std::optional<ReleaseOffer>, UpdaterFailure>> check(
        std::string target) override {
        using R = torvex_base::Result<std::optional<ReleaseOffer>, UpdaterFailure>;
        if (settings_.endpoint.empty())
            co_return R(unexpected(UpdaterFailure{UpdaterFailureKind::no_endpoint, "Updater does not have any endpoints set."}));
        std::string url = settings_.endpoint;
        if (auto at = url.find("{{target}}"); at != std::string::npos) url.replace(at, 10, target);
        if (!acceptable_manifest_address(url))
            co_return R(unexpected(UpdaterFailure{
                UpdaterFailureKind::insecure_endpoint,
                "The configured updater endpoint must use a secure protocol like `https`."}));
        auto client = http_client();
        if (!client) co_return R(unexpected(client.error()));
        auto answer = co_await (*client)->send(torvex_base::http::Request::get(url));
        if (!answer) co_return R(unexpected(UpdaterFailure{UpdaterFailureKind::http, answer.error().to_string()}));
        if (answer->status == 204) co_return R(std::optional<ReleaseOffer>());
        if (answer->status < 200 || answer->status > 299 || answer->body_error ||
            answer->body.size() > kManifestMaxBytes)
            co_return R(unexpected(UpdaterFailure{UpdaterFailureKind::no_valid_manifest,
                                                  "Could not fetch a valid release JSON from the remote"}));
        auto offer = decode_release_manifest(answer->body, target);
        if (!offer) co_return R(unexpected(offer.error()));
        auto version = torvex_base::SemVer::parse(offer->version);
        if (!version)
            co_return R(unexpected(UpdaterFailure{UpdaterFailureKind::version, version.error().to_string()}));
        if (!(*version > settings_.current_version)) co_return R(std::optional<ReleaseOffer>());
        co_return R(std::optional<ReleaseOffer>(std::move(*offer)));
    }

    asio::awaitable<torvex_base::Result<void, UpdaterFailure>> download_and_install(ReleaseOffer offer) override {
        using R = torvex_base::Result<void, UpdaterFailure>;
        if (!offer.url.starts_with("https://"))
            co_return R(unexpected(UpdaterFailure{
                UpdaterFailureKind::insecure_endpoint,
                "The configured updater endpoint must use a secure protocol like `https`."}));
        auto client = http_client();
        if (!client) co_return R(unexpected(client.error()));
        auto answer = co_await (*client)->send(torvex_base::http::Request::get(offer.url));
        if (!answer) co_return R(unexpected(UpdaterFailure{UpdaterFailureKind::http, answer.error().to_string()}));
        if (answer->status < 200 || answer->status > 299) {
            auto status = fmt::format("{} {}", answer->status, reason_phrase(answer->status));
            while (!status.empty() && status.back() == ' ') status.pop_back();
            co_return R(unexpected(UpdaterFailure{UpdaterFailureKind::download,
                                                  fmt::format("Download request failed with status: `{}`", status)}));
        }
        if (answer->body_error)
            co_return R(unexpected(UpdaterFailure{UpdaterFailureKind::http, answer->body_error->to_string()}));
        if (answer->body.empty() || answer->body.size() > kArtifactMaxBytes)
            co_return R(unexpected(UpdaterFailure{UpdaterFailureKind::invalid_binary, "invalid updater binary format"}));
        // Nothing is written before the signature holds.
        auto verified = torvex_client_core::update::verify_artifact_signature(
            settings_.public_key, torvex_base::as_bytes(answer->body), offer.signature);
        if (!verified)
            co_return R(unexpected(UpdaterFailure{UpdaterFailureKind::signature, verified.error().to_string()}));
        if (settings_.installed_program.empty()) co_return co_await install_deb(std::move(answer->body));
        // The new program goes to a temporary with an unguessable name beside
        // the installed one (never a shared temp directory) and is renamed over it.
        // A named job: GCC 12 destroys the captures of a lambda temporary in a
        // co_await expression twice.
        auto job = [path = settings_.installed_program, body = std::move(answer->body)] {
            return torvex_base::write_file_atomically(path, body, 0755, torvex_base::TempName::Unique);
        };
        auto written = co_await rt::spawn_blocking(std::move(job));
        if (!written) co_return R(unexpected(UpdaterFailure{UpdaterFailureKind::io, written.error().to_string()}));
        if (!*written) co_return R(unexpected(UpdaterFailure{UpdaterFailureKind::io, written->error().to_string()}));
        co_return R();
    }

private:
    // The verified package goes to a folder of this user's alone, from where
    // dpkg installs it (through pkexec, which asks for the administrator's
    // leave); the folder goes afterwards, whatever the outcome.
    asio::awaitable<torvex_base::Result<void, UpdaterFailure>> install_deb(std::string package) {
        using R = torvex_base::Result<void, UpdaterFailure>;
        auto job = [dpkg = settings_.dpkg, authenticate = settings_.authenticate,
                    package = std::move(package)]() -> R {
            auto failed = [] { return R(unexpected(UpdaterFailure{UpdaterFailureKind::deb_install, "Failed to install .deb package"})); };
            std::string dir = (std::filesystem::temp_directory_path() / "torvex-update-XXXXXX").string();
            if (!::mkdtemp(dir.data()))
                return R(unexpected(UpdaterFailure{UpdaterFailureKind::temp_dir, "failed to create temporary directory"}));
            std::filesystem::path file = std::filesystem::path(dir) / "update.deb";
            struct Remove {
                std::string dir;
                ~Remove() {
                    std::error_code ec;
                    std::filesystem::remove_all(dir, ec);
                }
            } remove{dir};
            if (auto w = torvex_base::write_file_atomically(file, package, 0644, torvex_base::TempName::Unique); !w)
                return R(unexpected(UpdaterFailure{UpdaterFailureKind::io, w.error().to_string()}));
            std::vector<std::string> argv = authenticate;
            argv.insert(argv.end(), dpkg.begin(), dpkg.end());
            argv.push_back("-i");
            argv.push_back(file.string());
            if (argv.empty()) return failed();
            std::vector<std::string> args(argv.begin() + 1, argv.end());
            torvex_base::RunOptions options;
            // Long enough for a person to answer the authentication prompt.
            options.time_limit = std::chrono::minutes(15);
            auto run = torvex_base::run_captured(argv.front(), args, options);
            if (!run) return failed();
            if (run->exit.success()) return R();
            // pkexec's own statuses: 126 the prompt was dismissed, 127 no leave was given.
            if (!authenticate.empty() && run->exit.exited && (run->exit.code == 126 || run->exit.code == 127))
                return R(unexpected(
                    UpdaterFailure{UpdaterFailureKind::authentication, "Authentication failed or was cancelled"}));
            log::warn(kUpdaterLogTarget, "the Debian package was not installed: " + run->exit.describe() + ": " +
                                             run->standard_error.substr(0, 2000));
            return failed();
        };
        auto outcome = co_await rt::spawn_blocking(std::move(job));
        if (!outcome) co_return R(unexpected(UpdaterFailure{UpdaterFailureKind::io, outcome.error().to_string()}));
        co_return std::move(*outcome);
    }

    torvex_base::Result<std::shared_ptr<torvex_base::http::Client>, UpdaterFailure> http_client() {
        std::lock_guard lock(mu_);
        if (client_) return client_;
        auto made = torvex_base::http::Client::create(executor_, settings_.http);
        if (!made) return unexpected(UpdaterFailure{UpdaterFailureKind::http_build, made.error().to_string()});
        client_ = *made;
        return client_;
    }

    asio::any_io_executor executor_;
    HttpUpdaterSettings settings_;
    std::mutex mu_;
    std::shared_ptr<torvex_base::http::Client> client_;
};

}  // namespace

torvex_base::Result<ReleaseOffer, UpdaterFailure> decode_release_manifest(std::string_view body,
                                                                         const std::string& target) {
    namespace json = torvex_base::json;
    auto fail = [](const torvex_base::Error& e) {
        return unexpected(UpdaterFailure{UpdaterFailureKind::manifest_json, e.to_string()});
    };
    auto doc = json::read(body, {.max_bytes = kManifestMaxBytes});
    if (!doc) return fail(doc.error());
    auto manifest = doc->object("release manifest", json::Unknown::skip);
    if (!manifest) return fail(manifest.error());
    ReleaseOffer offer;
    auto version = manifest->get<std::string>("version");
    if (!version) return fail(version.error());
    offer.version = *version;
    if (offer.version.starts_with('v')) offer.version.erase(0, 1);
    auto notes = manifest->optional<std::string>("notes");
    if (!notes) return fail(notes.error());
    offer.notes = *notes;
    auto platforms = manifest->get<json::FieldReader>("platforms");
    if (!platforms) return fail(platforms.error());
    if (platforms->kind(target) == json::Kind::absent)
        return unexpected(UpdaterFailure{
            UpdaterFailureKind::target_missing,
            fmt::format("the platform `{}` was not found in the response `platforms` object", target)});
    auto entry = platforms->get<json::FieldReader>(target);
    if (!entry) return fail(entry.error());
    auto signature = entry->get<std::string>("signature");
    if (!signature) return fail(signature.error());
    auto url = entry->get<std::string>("url");
    if (!url) return fail(url.error());
    offer.signature = *signature;
    offer.url = *url;
    return offer;
}

std::shared_ptr<UpdateClock> system_update_clock() { return std::make_shared<SystemUpdateClock>(); }

std::shared_ptr<Updater> make_http_updater(asio::any_io_executor executor, HttpUpdaterSettings settings) {
    return std::make_shared<HttpUpdater>(std::move(executor), std::move(settings));
}

UpdateChecker::UpdateChecker(std::string target, std::shared_ptr<Updater> updater, std::shared_ptr<UpdateClock> clock)
    : target_(std::move(target)),
      updater_(std::move(updater)),
      clock_(std::move(clock)),
      state_(rt::watch(UpdateState{}).first) {}

std::shared_ptr<UpdateChecker> UpdateChecker::create(std::string target, std::shared_ptr<Updater> updater,
                                                     std::shared_ptr<UpdateClock> clock) {
    return std::shared_ptr<UpdateChecker>(new UpdateChecker(std::move(target), std::move(updater), std::move(clock)));
}

asio::awaitable<void> UpdateChecker::run() {
    using std::chrono::seconds;
    co_await clock_->sleep(seconds(60 + clock_->random_below(60)));
    co_await check();
    co_await clock_->sleep(seconds(3600 + clock_->random_below(3600)));
    co_await check();
    for (;;) {
        co_await clock_->sleep(seconds(3600));
        co_await check();
    }
}

asio::awaitable<void> UpdateChecker::check() {
    bool started = state_.send_if_modified([](UpdateState& s) {
        if (s.phase != UpdatePhase::idle) return false;
        s.phase = UpdatePhase::checking;
        return true;
    });
    if (!started) co_return;
    {
        std::lock_guard lock(last_check_mu_);
        last_check_ = clock_->now();
    }
    log::info(kUpdaterLogTarget, "checking for updates", {{"target", target_}});
    auto answer = co_await updater_->check(target_);
    auto now_ms = clock_->wall_unix_ms();
    if (answer) {
        std::optional<ReleaseOffer> offer = std::move(*answer);
        if (offer)
            log::info(kUpdaterLogTarget, "update available", {{"version", offer->version}});
        else
            log::info(kUpdaterLogTarget, "no update available, this is the published version");
        UpdateState next;
        next.last_checked_unix_ms = now_ms;
        if (offer) {
            next.version = offer->version;
            next.notes = offer->notes;
        }
        {
            std::lock_guard lock(pending_mu_);
            pending_update_ = std::move(offer);
        }
        state_.send(std::move(next));
        co_return;
    }
    auto error = update_ui_error(answer.error());
    state_.send_if_modified([&](UpdateState& s) {
        s.phase = UpdatePhase::idle;
        if (!s.version) {
            log::warn(kUpdaterLogTarget, "update check failed: " + error.detail);
            s.failure = error;
        } else {
            log::warn(kUpdaterLogTarget, "update re-check failed, keeping the offer: " + error.detail);
        }
        return true;
    });
}

asio::awaitable<void> UpdateChecker::check_if_stale() {
    bool stale;
    {
        std::lock_guard lock(last_check_mu_);
        stale = !last_check_ ||
                std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - *last_check_).count() >= 300;
    }
    if (stale) co_await check();
}

asio::awaitable<std::optional<UiError>> UpdateChecker::install(std::shared_ptr<AppHandle> app) {
    if (auto feeds = app->managed().feeds; feeds && !feeds->sessions->list().empty())
        co_return UiError{UiErrorCode::updateWaitsForSession, "a Session is live, so the restart was refused"};
    std::optional<ReleaseOffer> offer;
    {
        std::lock_guard lock(pending_mu_);
        offer = pending_update_;
    }
    if (!offer) co_return UiError{UiErrorCode::updateNotApplied, "no update has been found to install"};
    state_.send_if_modified([](UpdateState& s) {
        s.phase = UpdatePhase::installing;
        s.failure.reset();
        return true;
    });
    auto installed = co_await updater_->download_and_install(std::move(*offer));
    if (installed) {
        app->restart();
        co_return std::nullopt;
    }
    auto error = update_ui_error(installed.error());
    state_.send_if_modified([&](UpdateState& s) {
        s.phase = UpdatePhase::idle;
        s.failure = error;
        return true;
    });
    co_return error;
}

}  // namespace torvex_desktop_app_lib
