/*
 * Renders what a container should be and what the engine reports as two texts built from the same
 * words in the same order (host ports, hardening, data volume), so the two sides can be compared
 * as plain strings. The port functions share one numbering of a pool: held_port_slices turns
 * published ports into slice indices, and find_port_slice takes a set of such indices and gives
 * the first free range. Both rely on port_slice_count, so they must be called with the same pool
 * bounds. The functions work on data already fetched and make no engine calls themselves.
 */
#include "torvex_compute_core/docker/summaries.hpp"

#include <algorithm>

#include "torvex_base/decimal.hpp"
#include "torvex_compute_core/docker/hardening.hpp"
#include "torvex_compute_core/docker/labels.hpp"

namespace torvex_compute_core::docker {

namespace {

// Sorting makes the text independent of the order in which the ports were listed. The order is by
// bytes, not by number: "10000/tcp" comes before "443/tcp".
std::string joined_sorted(std::vector<std::string> items) {
    std::stable_sort(items.begin(), items.end());
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

std::string_view protocol_text(PortProtocol p) { return p == PortProtocol::udp ? "udp" : "tcp"; }

}  // namespace

bool hardening_expected(const RuntimeContractEntry& entry) { return entry.hardened && !entry.attach.empty(); }

std::string describe_container_spec(const RuntimeContractEntry& entry) {
    std::string out;
    if (entry.kind == InstanceKind::service && !entry.host_ports.empty()) {
        std::vector<std::string> ports;
        // Written in the form of the engine's port binding keys, such as "443/tcp", because the
        // observed side joins those keys unchanged.
        for (const auto& p : entry.host_ports) ports.push_back(std::to_string(p.port) + "/" + std::string(protocol_text(p.protocol)));
        out += " host_ports=" + joined_sorted(std::move(ports));
    }
    if (hardening_expected(entry)) out += " hardened";
    if (entry.data_volume) out += " volume=" + *entry.data_volume;
    return out;
}

std::string describe_observed_spec(bool service, const std::optional<torvex_engine::HostConfig>& host,
                                   bool hardening_expected, const std::optional<std::string>& data_volume_path,
                                   hardening::EngineKind engine) {
    std::string out;
    if (!host) return out;
    if (service && host->port_bindings && !host->port_bindings->empty()) {
        std::vector<std::string> keys;
        for (const auto& [key, bindings] : *host->port_bindings) keys.push_back(key);
        out += " host_ports=" + joined_sorted(std::move(keys));
    }
    // Lost hardening shows up as an absent word. Hardening that was not expected adds nothing, so
    // it makes no difference between the texts.
    if (hardening_expected && hardening::is_hardened(*host, engine)) out += " hardened";
    if (data_volume_path && host->mounts) {
        for (const auto& m : *host->mounts) {
            if (m.type == "volume" && m.target == *data_volume_path) {
                out += " volume=" + *data_volume_path;
                break;
            }
        }
    }
    return out;
}

std::uint32_t port_slice_count(std::uint16_t first, std::uint16_t last) {
    if (last < first) return 0;
    // Division drops the remainder: a pool of 40000-40099 has 100 ports and so 6 slices, and its
    // last 4 ports belong to none.
    return (std::uint32_t{last} - std::uint32_t{first} + 1) / kPortSliceSize;
}

torvex_base::Result<PortSlice, std::string> find_port_slice(std::uint16_t first, std::uint16_t last,
                                                             const std::set<std::uint32_t>& claimed) {
    const auto slices = port_slice_count(first, last);
    for (std::uint32_t i = 0; i < slices; ++i) {
        if (claimed.count(i)) continue;
        // With first = 40000, slice 2 is 40032-40047. Since i is below the count of whole slices,
        // the end stays within `last` and the casts lose nothing.
        const std::uint32_t low = std::uint32_t{first} + kPortSliceSize * i;
        return PortSlice{static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(low + kPortSliceSize - 1)};
    }
    return torvex_base::unexpected("UDP port pool " + std::to_string(first) + "-" + std::to_string(last) +
                                   " is full: all " + std::to_string(slices) + " slices of " +
                                   std::to_string(kPortSliceSize) + " ports are claimed");
}

std::optional<std::uint16_t> parse_host_port(std::string_view text) {
    auto value = torvex_base::parse_unsigned_decimal(text, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::vector<std::uint32_t> held_port_slices(const std::vector<std::optional<torvex_engine::ContainerInspect>>& inspected,
                                            std::uint16_t first, std::uint16_t last) {
    std::vector<std::uint32_t> out;
    const auto slices = port_slice_count(first, last);
    for (const auto& container : inspected) {
        if (!container || !container->host_config.port_bindings) continue;
        for (const auto& [key, bindings] : *container->host_config.port_bindings) {
            for (const auto& binding : bindings) {
                auto port = parse_host_port(binding.host_port);
                // The range check has to come before the subtraction, which is unsigned and would
                // wrap for a port below `first`.
                if (!port || *port < first || *port > last) continue;
                auto slice = (std::uint32_t{*port} - std::uint32_t{first}) / kPortSliceSize;
                // In a pool of 40000-40099, port 40097 gives 97 / 16 = 6, which is past the last
                // whole slice (5), so it is dropped.
                if (slice < slices) out.push_back(slice);
            }
        }
    }
    return out;
}

std::optional<std::string> repo_digest_for_reference(std::string_view reference,
                                                     const std::vector<std::string>& repo_digests) {
    // Both sides go through the same normalization with any digest cut off first, so different
    // spellings of one repository compare equal.
    auto wanted = normalize_image_reference(reference.substr(0, reference.find('@')));
    for (const auto& d : repo_digests) {
        auto at = d.find('@');
        if (at == std::string::npos) continue;
        if (normalize_image_reference(std::string_view(d).substr(0, at)) == wanted) return d.substr(at + 1);
    }
    return std::nullopt;
}

}  // namespace torvex_compute_core::docker
