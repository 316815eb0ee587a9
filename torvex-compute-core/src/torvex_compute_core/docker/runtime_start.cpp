#include "torvex_compute_core/docker/runtime_start.hpp"

#include <cstdio>

namespace torvex_compute_core::docker::runtime_start {

namespace tb = torvex_base;
namespace rp = runtime_pins;

namespace {

constexpr unsigned kDeskLockSeconds = 30;
constexpr unsigned kStoreLockSeconds = 5;

}  // namespace

tb::Result<std::optional<rp::PinLock>> take_desk_lock(const std::filesystem::path& store, std::string_view container_id) {
    if (!rp::is_container_id(container_id))
        return tb::unexpected(tb::Error::from_errno(EINVAL, "runtime pins: a container ID is not 64 lowercase hex digits"));
    return rp::lock_pin_file(store, std::string(container_id) + ".lock", kDeskLockSeconds);
}

tb::Result<RuntimeDecision> decide_runtime_version(const std::filesystem::path& store, std::string_view container_id,
                                                   const std::optional<std::string>& label_version) {
    auto lock = rp::lock_pin_file(store, ".lock", kStoreLockSeconds);
    if (!lock) return tb::unexpected(std::move(lock).error());
    if (!*lock) return RuntimeDecision{RuntimeDecision::Kind::AsIs, "the runtime pin lock stayed held"};
    auto record = rp::read_pin_record(store, container_id);
    if (!record) return tb::unexpected(std::move(record).error());
    if (record->pending) return RuntimeDecision{RuntimeDecision::Kind::Write, *record->pending};
    auto current = rp::read_current_version(store);
    if (!current) return tb::unexpected(std::move(current).error());
    if (!*current) return RuntimeDecision{RuntimeDecision::Kind::AsIs, "no fill has finished"};
    const auto& known = record->confirmed ? record->confirmed : label_version;
    if (known == **current) return RuntimeDecision{RuntimeDecision::Kind::AsIs, ""};
    record->pending = **current;
    if (auto written = rp::write_pin_record(store, container_id, *record); !written)
        return tb::unexpected(std::move(written).error());
    return RuntimeDecision{RuntimeDecision::Kind::Write, **current};
}

tb::Result<bool> confirm_runtime_version(const std::filesystem::path& store, std::string_view container_id,
                                         std::string_view version) {
    auto lock = rp::lock_pin_file(store, ".lock", kStoreLockSeconds);
    if (!lock) return tb::unexpected(std::move(lock).error());
    if (!*lock) return false;
    auto record = rp::read_pin_record(store, container_id);
    if (!record) return tb::unexpected(std::move(record).error());
    if (record->pending != version) return false;
    if (auto written = rp::write_pin_record(store, container_id, rp::PinRecord{std::string(version), std::nullopt});
        !written)
        return tb::unexpected(std::move(written).error());
    return true;
}

std::string runtime_version_marker(std::string_view version) {
    constexpr std::size_t kBlock = 512;
    std::string header(kBlock, '\0');
    auto put = [&](std::size_t at, std::string_view field) { header.replace(at, field.size(), field); };
    const std::string data = std::string(version) + "\n";
    char octal[16];
    put(0, "runtime-version");
    put(100, std::string_view("0000644\0", 8));
    put(108, std::string_view("0000000\0", 8));
    put(116, std::string_view("0000000\0", 8));
    std::snprintf(octal, sizeof octal, "%011zo", data.size());
    put(124, std::string_view(octal, 11));
    put(136, std::string_view("00000000000\0", 12));
    put(148, "        ");
    put(156, "0");
    put(257, std::string_view("ustar\0", 6));
    put(263, "00");
    put(265, "root");
    put(297, "root");
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(octal, sizeof octal, "%06o", sum);
    put(148, std::string_view(octal, 6));
    header[154] = '\0';
    header[155] = ' ';
    std::string archive = header + data;
    archive.resize(kBlock + (data.size() + kBlock - 1) / kBlock * kBlock, '\0');
    archive.append(2 * kBlock, '\0');
    return archive;
}

}  // namespace torvex_compute_core::docker::runtime_start
