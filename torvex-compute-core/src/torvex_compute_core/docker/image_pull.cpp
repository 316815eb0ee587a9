/*
 * Runs one image pull through the engine client and adds two things to it: each count the client
 * reports is written to the start-progress table under the Instance's id, and a failure message is
 * cleared of the registry token before it reaches the caller. The result is otherwise passed on as
 * it came.
 */
#include "torvex_compute_core/docker/image_pull.hpp"

namespace torvex_compute_core::docker {

namespace {

// The engine's messages are its own and the registry's; should one ever
// quote the token, the text that is logged and reported must not.
void blank_out(std::string& text, const std::string& secret) {
    // An empty search text matches at every position, so without this return the loop would keep
    // inserting the mark.
    if (secret.empty()) return;
    // The step of 10 is the length of "[redacted]": the search goes on behind the mark, so a
    // secret that occurs within the mark's own text cannot be found there again without end.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
        text.replace(at, secret.size(), "[redacted]");
}

}  // namespace

boost::asio::awaitable<torvex_engine::PullResult> pull_image(std::shared_ptr<torvex_engine::Client> engine,
                                                             std::string reference, ProgressTarget progress,
                                                             std::optional<PullCredentials> credentials) {
    std::optional<torvex_engine::RegistryAuth> auth;
    if (credentials) {
        auth.emplace();
        auth->server_address = credentials->registry;
        auth->registry_token = credentials->token;
    }
    // The callback holds its own copy of `progress`, and with it a share of the table, for as long
    // as the client keeps the callback. Without a table the counts are dropped and the pull runs
    // as usual.
    auto publish = [progress](const torvex_engine::PullCounts& c) {
        if (!progress.table) return;
        runtime::set_start_progress(*progress.table, progress.instance_id,
                                    runtime::StartProgress{runtime::StartStage::pulling, c.layers_done, c.layers, c.bytes,
                                                           c.total_bytes});
    };
    auto pulled = co_await torvex_engine::pull_image_counted(std::move(engine), std::move(reference), std::move(auth),
                                                             std::move(publish));
    // `credentials` was copied from and not moved from above, so the token can still be read after
    // the await.
    if (!pulled && credentials) blank_out(pulled.error().message, credentials->token.expose());
    co_return pulled;
}

}  // namespace torvex_compute_core::docker
