#include "torvex_engine/pull.hpp"

#include <algorithm>
#include <array>

#include "torvex_base/text.hpp"

namespace torvex_engine {

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

bool names_refusal(std::string_view lower) {
    if (contains_any(lower, {"unauthorized", "authentication required", "access denied", "denied:", "denied\"",
                             "insufficient_scope"}))
        return true;
    // Unicode white space: registries' texts may end in a no-break space or a
    // line separator as well as in a newline.
    return torvex_base::trim_white_space(lower).ends_with("denied");
}

bool is_digest(std::string_view text) {
    if (text.size() != 71 || !text.starts_with("sha256:")) return false;
    return std::all_of(text.begin() + 7, text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string PullError::to_string() const {
    switch (kind) {
        case PullErrorKind::Unauthorized: return "the registry refused the pull: " + message;
        case PullErrorKind::NotFound: return "the image is not on the registry: " + message;
        case PullErrorKind::Unreachable: return "the registry did not answer: " + message;
        case PullErrorKind::Failed: break;
    }
    return "pull failed: " + message;
}

PullError classify_pull_error(bool answered, int status, std::string message) {
    const auto lower = ascii_lower(message);
    PullErrorKind kind = PullErrorKind::Failed;
    if (names_refusal(lower)) {
        kind = PullErrorKind::Unauthorized;
    } else if ((answered && status == 404) ||
               contains_any(lower, {"manifest unknown", "not found", "does not exist", "no matching manifest"})) {
        kind = PullErrorKind::NotFound;
    } else if (contains_any(lower, {"connection refused", "dial tcp", "no such host", "timeout", "context deadline exceeded",
                                    "unexpected eof", "connection reset", "broken pipe", "tls handshake",
                                    "service unavailable", "bad gateway", "internal server error",
                                    "error pulling image configuration"})) {
        kind = PullErrorKind::Unreachable;
    }
    return PullError{kind, std::move(message)};
}

PullError pull_error_of(const EngineError& error) {
    if (error.code == EngineErrc::status) return classify_pull_error(true, error.status, error.message);
    if (error.code == EngineErrc::stream) return classify_pull_error(false, 0, error.message);
    return PullError{PullErrorKind::Failed, error.to_string()};
}

bool remember_layer(LayerSet& seen, std::string_view id) { return !seen.emplace(id).second; }

bool record_layer_bytes(LayerBytes& bytes, std::string_view id, std::uint64_t done, std::uint64_t total) {
    const std::pair<std::uint64_t, std::uint64_t> now{std::min(done, total), total};
    auto [it, created] = bytes.try_emplace(std::string(id), 0, 0);
    if (it->second == now) return false;
    it->second = now;
    return true;
}

std::optional<PullCounts> PullAccounting::take(const PullProgress& item) {
    if (item.status && item.status->starts_with("Digest: ")) {
        auto announced = torvex_base::trim_white_space(std::string_view(*item.status).substr(8));
        if (is_digest(announced)) digest_ = std::string(announced);
    }
    if (!item.id || !item.status) return std::nullopt;
    const auto& id = *item.id;
    const auto& status = *item.status;
    bool changed = false;
    if (status == "Pulling fs layer" || status == "Waiting" || status == "Verifying Checksum" ||
        status == "Download complete" || status == "Extracting") {
        changed = !remember_layer(seen_, id);
    } else if (status == "Downloading") {
        remember_layer(seen_, id);
        if (item.current && item.total && *item.current >= 0 && *item.total > 0) {
            changed = record_layer_bytes(bytes_, id, static_cast<std::uint64_t>(*item.current),
                                         static_cast<std::uint64_t>(*item.total));
        }
    } else if (status == "Pull complete" || status == "Already exists") {
        remember_layer(seen_, id);
        changed = !remember_layer(done_, id);
    }
    if (!changed) return std::nullopt;
    return counts();
}

PullCounts PullAccounting::counts() const {
    std::uint64_t current = 0, total = 0;
    for (const auto& [id, pair] : bytes_) {
        current += pair.first;
        total += pair.second;
    }
    PullCounts c;
    c.bytes = (total != 0 && total < current) ? total : current;
    if (total != 0) c.total_bytes = total;
    if (!seen_.empty()) c.layers = static_cast<std::uint32_t>(seen_.size());
    c.layers_done = static_cast<std::uint32_t>(done_.size());
    if (c.layers) c.layers_done = std::min(c.layers_done, *c.layers);
    return c;
}

boost::asio::awaitable<PullResult> pull_image_counted(std::shared_ptr<Client> engine, std::string reference,
                                                      std::optional<RegistryAuth> auth,
                                                      std::function<void(const PullCounts&)> publish) {
    auto stream = co_await engine->pull_image(std::move(reference), std::move(auth));
    if (!stream) co_return torvex_base::unexpected(pull_error_of(stream.error()));
    PullAccounting accounting;
    while (true) {
        auto item = co_await stream->next();
        if (!item) co_return torvex_base::unexpected(pull_error_of(item.error()));
        if (!*item) break;
        if (auto counts = accounting.take(**item); counts && publish) publish(*counts);
    }
    co_return accounting.digest();
}

}  // namespace torvex_engine
