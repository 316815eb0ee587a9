#pragma once
// UpdateChecker: when to ask the update endpoint for a newer release, the
// release on offer, and the published UpdateState the front end and the tray
// read. Installing replaces the program with a verified release and restarts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/http.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/semver.hpp"
#include "torvex_desktop_core/ui_error.hpp"

namespace torvex_desktop_app_lib {

namespace rt = torvex_base::rt;
namespace asio = boost::asio;
using torvex_desktop_core::UiError;
using torvex_desktop_core::UiErrorCode;

class AppHandle;

inline constexpr std::string_view kUpdaterLogTarget = "torvex_desktop_app_lib::updater";

enum class UpdatePhase : std::uint8_t { idle, checking, installing };
std::string_view update_phase_text(UpdatePhase phase);

struct UpdateState {
    UpdatePhase phase = UpdatePhase::idle;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::int64_t> last_checked_unix_ms;
    std::optional<UiError> failure;
    bool operator==(const UpdateState&) const = default;
};

// {"phase":…,"version":…,"notes":…,"lastCheckedUnixMs":…,"failure":…}
void serialize_update_state(const UpdateState& state, std::string& out);

// The failure kinds of the updater, each with its own message.
enum class UpdaterFailureKind : std::uint8_t {
    no_endpoint,
    io,
    version,
    manifest_json,
    no_valid_manifest,
    unsupported_arch,
    unsupported_os,
    extract_path,
    url,
    http,
    target_missing,
    fallback_missing,
    download,
    signature,
    signature_base64,
    signature_decode,
    temp_mount,
    install_and_restore,
    binary_not_found,
    temp_dir,
    authentication,
    deb_install,
    package_install,
    invalid_binary,
    http_build,
    header_value,
    header_name,
    date_format,
    insecure_endpoint,
    signed_version_mismatch,
    signed_version_missing,
    other,
};

struct UpdaterFailure {
    UpdaterFailureKind kind = UpdaterFailureKind::other;
    std::string message;
};

UiErrorCode update_error_code(UpdaterFailureKind kind);
UiError update_ui_error(const UpdaterFailure& failure);

// A release the endpoint announced for the target.
struct ReleaseOffer {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;  // base64 of the minisign signature file
};

// The updater: asks the endpoint and installs a release.
class Updater {
public:
    virtual ~Updater() = default;
    // No newer release: nullopt.
    virtual asio::awaitable<torvex_base::Result<std::optional<ReleaseOffer>, UpdaterFailure>> check(
        std::string target) = 0;
    // Downloads, verifies and puts the release in place of the program.
    virtual asio::awaitable<torvex_base::Result<void, UpdaterFailure>> download_and_install(ReleaseOffer offer) = 0;
};

// {"/usr/bin/pkexec"}, or nothing for a process that runs as root.
std::vector<std::string> default_authenticator();

struct HttpUpdaterSettings {
    // "https://…/client/updater/{{target}}/latest.json"
    std::string endpoint;
    // Base64 of the minisign public-key file.
    std::string public_key;
    torvex_base::SemVer current_version;
    // The program file an installation replaces (the AppImage). Empty: the
    // program came in a Debian package, and a release is such a package,
    // installed with `dpkg` (its path and its arguments before "-i FILE")
    // run through `authenticate` (pkexec; nothing when the process runs as
    // root, which needs no one's leave).
    std::filesystem::path installed_program;
    std::vector<std::string> dpkg = {"/usr/bin/dpkg"};
    std::vector<std::string> authenticate = default_authenticator();
    torvex_base::http::ClientOptions http;
};

// The release manifest: {"version", "notes"?, "pub_date"?, "platforms": {target: {"signature", "url"}}}.
std::shared_ptr<Updater> make_http_updater(asio::any_io_executor executor, HttpUpdaterSettings settings);

// The offer of a manifest for `target` (a leading "v" of its version
// dropped), as the updater reads the endpoint's answer.
torvex_base::Result<ReleaseOffer, UpdaterFailure> decode_release_manifest(std::string_view body,
                                                                         const std::string& target);

// Time as the checker sees it; tests give their own.
class UpdateClock {
public:
    virtual ~UpdateClock() = default;
    virtual std::int64_t wall_unix_ms() = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual asio::awaitable<void> sleep(std::chrono::seconds duration) = 0;
    // Uniform in [0, bound).
    virtual std::uint32_t random_below(std::uint32_t bound) = 0;
};
std::shared_ptr<UpdateClock> system_update_clock();

// Milliseconds since the epoch: 0 before 1970, capped at the int64 maximum.
std::int64_t unix_ms(std::chrono::system_clock::time_point t);

// The environment variable that names another release endpoint (a local
// stand-in of the platform, say) in place of the shipped one.
inline constexpr std::string_view kUpdaterEndpointVariable = "TORVEX_UPDATER_ENDPOINT";
// The endpoint the checker asks: the variable's value when it is set and not
// empty, else `shipped`.
std::string configured_update_endpoint(std::string_view shipped);

// "linux-x86_64-appimage" or "linux-x86_64-deb".
std::string update_target(bool appimage);

class UpdateChecker : public std::enable_shared_from_this<UpdateChecker> {
public:
    static std::shared_ptr<UpdateChecker> create(std::string target, std::shared_ptr<Updater> updater,
                                                 std::shared_ptr<UpdateClock> clock);

    const std::string& target() const { return target_; }

    // The schedule: 60 + r s, check, 3600 + r s, check, then every 3600 s.
    asio::awaitable<void> run();
    // One check; returns at once when a check or an installation runs.
    asio::awaitable<void> check();
    // A check when none has begun for 300 s.
    asio::awaitable<void> check_if_stale();
    UpdateState snapshot() const { return *state_.borrow(); }
    rt::WatchReceiver<UpdateState> subscribe() const { return state_.subscribe(); }

    // Installs the release on offer and restarts; a refusal or a failure is
    // returned (on success the application is asked to restart and nothing
    // is returned).
    asio::awaitable<std::optional<UiError>> install(std::shared_ptr<AppHandle> app);

private:
    UpdateChecker(std::string target, std::shared_ptr<Updater> updater, std::shared_ptr<UpdateClock> clock);

    std::string target_;
    std::shared_ptr<Updater> updater_;
    std::shared_ptr<UpdateClock> clock_;
    rt::WatchSender<UpdateState> state_;
    std::mutex pending_mu_;
    std::optional<ReleaseOffer> pending_update_;
    std::mutex last_check_mu_;
    std::optional<std::chrono::steady_clock::time_point> last_check_;
};

}  // namespace torvex_desktop_app_lib
