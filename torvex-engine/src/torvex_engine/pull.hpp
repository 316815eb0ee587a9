#pragma once
// An image pull followed to its end: the progress stream counted per layer,
// the content digest the engine announces, and every failure sorted into the
// four kinds a caller tells apart (the registry refused the pull, it does not
// have the image, it did not answer, anything else).
//
//   auto pulled = co_await pull_image_counted(engine, "reg.example/desk:1", auth,
//                                             [&](const PullCounts& c) { … });
//   if (!pulled && pulled.error().kind == PullErrorKind::Unauthorized) …

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "torvex_engine/client.hpp"

namespace torvex_engine {

enum class PullErrorKind : std::uint8_t { Unauthorized, NotFound, Unreachable, Failed };

struct PullError {
    PullErrorKind kind = PullErrorKind::Failed;
    // The engine's message as it came (or the client's text for a failure
    // that is not the engine's).
    std::string message;
    // "the registry refused the pull: {}", "the image is not on the registry:
    // {}", "the registry did not answer: {}", "pull failed: {}".
    std::string to_string() const;
    friend bool operator==(const PullError&, const PullError&) = default;
};

// Sorts a pull failure by its message (ASCII case ignored), first match wins:
// an authorisation refusal, then a missing image (or an engine answer 404),
// then a registry that cannot be reached, else Failed. `answered` says the
// failure came as an engine answer with HTTP status `status`.
PullError classify_pull_error(bool answered, int status, std::string message);

// The pull's failure for a failed engine call: status answers and stream
// errors by their message, everything else Failed with the client's text.
PullError pull_error_of(const EngineError& error);

// The layer bookkeeping of one pull: the layers seen so far, and each
// layer's bytes (done, in total).
using LayerSet = std::set<std::string, std::less<>>;
using LayerBytes = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>>;

// True when `id` was in `seen` already; else adds it and answers false.
bool remember_layer(LayerSet& seen, std::string_view id);
// Stores (min(done, total), total) for `id`; true when that differs from
// what was stored (a new layer counts as (0, 0) before).
bool record_layer_bytes(LayerBytes& bytes, std::string_view id, std::uint64_t done, std::uint64_t total);

// The counts published while a pull runs.
struct PullCounts {
    std::uint32_t layers_done = 0;
    std::optional<std::uint32_t> layers;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    friend bool operator==(const PullCounts&, const PullCounts&) = default;
};

// The per-pull accounting over the progress items, in arrival order.
class PullAccounting {
public:
    // Takes one item; the new counts when they changed (a layer seen or done
    // for the first time, or changed byte numbers), else nothing.
    std::optional<PullCounts> take(const PullProgress& item);
    PullCounts counts() const;
    // The last valid "Digest: sha256:{64 lower-case hex}" announced.
    const std::optional<std::string>& digest() const { return digest_; }

private:
    LayerBytes bytes_;
    LayerSet seen_;
    LayerSet done_;
    std::optional<std::string> digest_;
};

using PullResult = torvex_base::Result<std::optional<std::string>, PullError>;

// Pulls `reference` (which carries its own tag or digest), with the
// credentials when given, calling `publish` on every change of the counts.
// Gives the announced digest (none when the engine announced none). Never
// retries and sets no deadline of its own; dropping the call drops the pull.
boost::asio::awaitable<PullResult> pull_image_counted(std::shared_ptr<Client> engine, std::string reference,
                                                      std::optional<RegistryAuth> auth,
                                                      std::function<void(const PullCounts&)> publish);

}  // namespace torvex_engine
