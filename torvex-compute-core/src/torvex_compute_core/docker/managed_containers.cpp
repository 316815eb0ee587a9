/*
 * Asks the engine for the containers that carry given labels, hands the summaries on unchanged and
 * turns an engine failure into text.
 */
#include "torvex_compute_core/docker/managed_containers.hpp"

namespace torvex_compute_core::docker {

boost::asio::awaitable<torvex_base::Result<std::vector<torvex_engine::ContainerSummary>, std::string>>
list_managed_containers(std::shared_ptr<torvex_engine::Client> engine, std::vector<std::string> label_filters) {
    torvex_engine::ContainerListOptions options;
    // By default the engine lists running containers only, and stopped ones would be missed.
    options.all = true;
    options.filters["label"] = std::move(label_filters);
    auto listed = co_await engine->list_containers(std::move(options));
    if (!listed) co_return torvex_base::unexpected("cannot list managed containers: " + listed.error().to_string());
    co_return std::move(*listed);
}

}  // namespace torvex_compute_core::docker
