#include "torvex_compute_core/docker/desk_hardware.hpp"

#include "torvex_compute_core/docker/hardening.hpp"

namespace torvex_compute_core::docker {

namespace {

constexpr std::string_view kNatAddresses = "NAT_1TO1_IPS=";
constexpr auto kMissingGrace = std::chrono::seconds(60);

HardwareDrift recreate(std::string reason) { return HardwareDrift{HardwareDrift::Recreate{std::move(reason)}}; }

std::optional<std::string> withheld_by(const HardwareOffer& offer, const HeldHardware& held) {
    if (offer.gpu == GpuOffer::None && (held.nvidia || held.dri)) return "--container-gpu none";
    if (offer.gpu == GpuOffer::Nvidia && held.dri) return "--container-gpu nvidia";
    if (offer.gpu == GpuOffer::Intel && held.nvidia) return "--container-gpu intel";
    if (offer.kvm == KvmOffer::None && held.kvm) return "--container-kvm none";
    return std::nullopt;
}

std::optional<std::string> missing_device(const HeldHardware& held, const LendableDevices& lendable) {
    if (held.dri && !lendable.render_node) return "/dev/dri (no render node)";
    if (held.kvm && !lendable.kvm) return "/dev/kvm";
    if (held.nvidia && !lendable.nvidia) return "the NVIDIA runtime";
    return std::nullopt;
}

}  // namespace

HeldHardware held_hardware(const std::optional<torvex_engine::HostConfig>& host, const std::vector<std::string>& env) {
    HeldHardware held;
    if (host) {
        held.nvidia = hardening::requests_nvidia_gpu(host->device_requests);
        held.dri = hardening::find_device_entry("/dev/dri", host->devices).has_value();
        held.kvm = hardening::find_device_entry("/dev/kvm", host->devices).has_value();
        held.shm_size_bytes = host->shm_size;
    }
    for (const auto& entry : env) {
        if (!entry.starts_with(kNatAddresses)) continue;
        boost::system::error_code ec;
        auto address = boost::asio::ip::make_address(entry.substr(kNatAddresses.size()), ec);
        if (!ec) held.advertised = address;
        break;
    }
    return held;
}

HardwareDrift judge_desk_hardware(const HardwareOffer& offer, AdvertiseMode advertise,
                                  const std::optional<boost::asio::ip::address>& advertised_address,
                                  const HeldHardware& held, const LendableDevices& lendable,
                                  runtime::MissingDeviceTable& missing, std::string_view instance_id,
                                  std::chrono::steady_clock::time_point now) {
    auto decided = [&]() -> std::optional<HardwareDrift> {
        if (auto setting = withheld_by(offer, held)) return recreate(*setting + " withholds a device it holds");
        if (offer.shm_size_bytes &&
            held.shm_size_bytes != std::optional<std::int64_t>(static_cast<std::int64_t>(*offer.shm_size_bytes)))
            return recreate("--container-shm-size is " + std::to_string(*offer.shm_size_bytes) + " bytes, it has " +
                            (held.shm_size_bytes ? std::to_string(*held.shm_size_bytes) : "the default"));
        if (advertise == AdvertiseMode::None && held.advertised)
            return recreate("--container-advertise-ip none, it advertises an address");
        if (advertise == AdvertiseMode::Address && advertised_address && held.advertised != advertised_address)
            return recreate("--container-advertise-ip " + advertised_address->to_string() + ", it advertises " +
                            (held.advertised ? held.advertised->to_string() : "none"));
        if (offer.gpu == GpuOffer::Nvidia && !held.nvidia && lendable.nvidia)
            return recreate("--container-gpu nvidia grants a GPU it lacks and this host can lend");
        if (offer.gpu == GpuOffer::Intel && !held.dri && lendable.render_node)
            return recreate("--container-gpu intel grants a GPU it lacks and this host can lend");
        return std::nullopt;
    }();
    if (!decided) {
        if (auto device = missing_device(held, lendable)) {
            std::chrono::steady_clock::time_point since;
            {
                std::lock_guard lock(missing.mutex);
                since = missing.entries.try_emplace(std::string(instance_id), now).first->second;
            }
            // A moment after now (another clock reading won) counts as less than the grace.
            if (now >= since && now - since >= kMissingGrace) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
                return recreate(*device + " has been missing on this host for " + std::to_string(seconds) + "s");
            }
            return HardwareDrift{HardwareDrift::Waiting{*device}};
        }
    }
    runtime::forget_missing_device(missing, instance_id);
    return decided ? std::move(*decided) : HardwareDrift{};
}

}  // namespace torvex_compute_core::docker
