#pragma once
// The executor's listing of this Compute's containers, stopped ones included.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_engine/client.hpp"

namespace torvex_compute_core::docker {

// Every container matching all the label filters ("key=value"), in the
// engine's order; the error text is "cannot list managed containers: {}".
boost::asio::awaitable<torvex_base::Result<std::vector<torvex_engine::ContainerSummary>, std::string>>
list_managed_containers(std::shared_ptr<torvex_engine::Client> engine, std::vector<std::string> label_filters);

}  // namespace torvex_compute_core::docker
