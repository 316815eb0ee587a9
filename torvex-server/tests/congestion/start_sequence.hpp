#pragma once
// The video stream's receiver reports at the start of a real run on an
// 8 Mbit/s link (host begun at 9331 kbit/s, about 10 % of the first second's
// packets dropped), from a viewer that sends a report with every NACK and
// PLI: 37 reports in 1.34 s, each fraction lost covering only the time since
// the one before. The logged fractions and times are kept; the packet counts
// are derived from them at the start rate (one packet at least per report),
// as the logs did not hold them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "torvex_server/congestion/shared_bwe.hpp"

namespace torvex_test {

inline constexpr double kStartRate = 9'331'000;
inline constexpr double kStartLink = 8'000'000;

struct RecordedReport {
    std::int64_t at_ms;
    std::uint8_t fraction_lost;
};

inline const std::vector<RecordedReport>& recorded_start() {
    static const std::vector<RecordedReport> seen = {
        {0, 0},      {571, 0},    {599, 77},   {599, 240},  {688, 22},   {706, 170},  {707, 127},  {1301, 0},
        {1301, 0},   {1301, 0},   {1301, 0},   {1302, 0},   {1302, 0},   {1302, 0},   {1303, 0},   {1303, 0},
        {1303, 191}, {1304, 0},   {1304, 0},   {1305, 247}, {1305, 127}, {1305, 170}, {1306, 219}, {1307, 144},
        {1308, 170}, {1308, 0},   {1308, 127}, {1308, 78},  {1315, 85},  {1315, 185}, {1316, 0},   {1316, 58},
        {1316, 0},   {1320, 0},   {1328, 0},   {1329, 0},   {1340, 0}};
    return seen;
}

// Each report's count: the packets sent at the start rate since the report
// before (1200-byte packets), and the lost share of them its fraction gives.
inline std::vector<torvex_server::congestion::LossCount> recorded_counts() {
    std::vector<torvex_server::congestion::LossCount> out;
    std::int64_t previous = -1000;  // the first report covers the first second
    for (const auto& r : recorded_start()) {
        const double packets = static_cast<double>(r.at_ms - previous) / 1000.0 * kStartRate / (1200 * 8);
        const auto expected = static_cast<std::uint64_t>(std::max(1.0, std::round(packets)));
        const auto lost = static_cast<std::uint64_t>(std::round(r.fraction_lost / 256.0 * static_cast<double>(expected)));
        out.push_back({lost, expected, r.fraction_lost});
        previous = r.at_ms;
    }
    return out;
}

}  // namespace torvex_test
