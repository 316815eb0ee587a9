#include "checks.hpp"

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "torvex_engine/codec.hpp"
#include "torvex_engine/stream_parse.hpp"

namespace torvex_engine::fuzz {

namespace {

template <class R>
std::string check_decoded(const char* name, const R& r) {
    if (!r && r.error().code != EngineErrc::unreadable) {
        return fmt::format("{}: error of the wrong kind: {}", name, r.error().to_string());
    }
    return {};
}

struct Split {
    bool ok = true;
    std::vector<std::string> items;
};

Split split_json(std::string_view input, std::size_t cut) {
    JsonSequence seq(4096);
    Split s;
    for (auto part : {input.substr(0, cut), input.substr(cut)}) {
        if (!seq.feed(part)) {
            s.ok = false;
            return s;
        }
        while (auto item = seq.next()) s.items.push_back(*item);
    }
    s.ok = static_cast<bool>(seq.finish());
    return s;
}

struct Demuxed {
    bool ok = true;
    bool full = false;
    std::vector<LogFrame> frames;
};

Demuxed demux(std::string_view input, std::size_t cut, bool tty, std::size_t max) {
    LogDemuxer d(tty, max);
    Demuxed out;
    for (auto part : {input.substr(0, cut), input.substr(cut)}) {
        auto r = d.feed(part, out.frames);
        if (!r) {
            out.ok = false;
            return out;
        }
        if (*r) {
            out.full = true;
            return out;
        }
    }
    out.ok = static_cast<bool>(d.finish());
    return out;
}

std::string joined(const std::vector<LogFrame>& frames) {
    std::string s;
    for (const auto& f : frames) s += fmt::format("{}:{}|", static_cast<int>(f.stream), f.data);
    return s;
}

}  // namespace

std::string check_all(std::string_view input) {
    try {
        for (auto broke : {check_decoded("version", codec::decode_version(input)),
                           check_decoded("info", codec::decode_info(input)),
                           check_decoded("created container", codec::decode_created_container(input)),
                           check_decoded("container inspect", codec::decode_container_inspect(input)),
                           check_decoded("container list", codec::decode_container_list(input)),
                           check_decoded("wait", codec::decode_wait(input)),
                           check_decoded("path stat", codec::decode_path_stat(input)),
                           check_decoded("image inspect", codec::decode_image_inspect(input)),
                           check_decoded("image list", codec::decode_image_list(input)),
                           check_decoded("image delete", codec::decode_image_delete(input)),
                           check_decoded("created network", codec::decode_created_network(input)),
                           check_decoded("network inspect", codec::decode_network_inspect(input)),
                           check_decoded("network list", codec::decode_network_list(input)),
                           check_decoded("volume", codec::decode_volume(input)),
                           check_decoded("volume list", codec::decode_volume_list(input)),
                           check_decoded("event", codec::decode_event(input)),
                           check_decoded("progress", codec::decode_progress(input))}) {
            if (!broke.empty()) return broke;
        }
        (void)codec::error_message(input);

        // Where the body is cut into chunks must not matter.
        const std::size_t cut = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (input.size() + 1);
        auto whole = split_json(input, input.size());
        auto parts = split_json(input, cut);
        if (whole.ok != parts.ok || (whole.ok && whole.items != parts.items))
            return fmt::format("JSON sequence differs when cut at {}", cut);

        for (bool tty : {false, true}) {
            const std::size_t max = input.size() / 2 + 1;
            auto a = demux(input, input.size(), tty, max);
            auto b = demux(input, cut, tty, max);
            if (a.ok != b.ok || a.full != b.full || (a.ok && joined(a.frames) != joined(b.frames)))
                return fmt::format("log frames differ when cut at {} (tty {})", cut, tty);
            std::size_t taken = 0;
            for (const auto& f : b.frames) taken += f.data.size();
            if (taken > max) return fmt::format("log output beyond its limit: {} > {}", taken, max);
        }
    } catch (const std::exception& e) {
        return fmt::format("threw: {}", e.what());
    } catch (...) {
        return "threw";
    }
    return {};
}

}  // namespace torvex_engine::fuzz
