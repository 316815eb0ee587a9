#pragma once
// The send pacer of one viewer connection: video packets wait here and
// leave at the viewer's bandwidth estimate (a little above it while there is
// a backlog, so that a frame does not wait behind the one before), in order,
// with at most a few milliseconds' worth leaving at once. A keyframe thus
// reaches the viewer's link spread over the time the estimate needs for it,
// rather than as one burst the bottleneck has to queue or drop.
//
// The queue is bounded in time at the estimate: past the bound the capture
// encodes no more frames for it (`has_room`; frames are left out before
// they are encoded, so no keyframe is needed to go on), and past half the
// bound the encoder is asked for less (`pushback`). What was encoded before
// the capture saw it is still taken, up to twice the bound (the frames after
// a keyframe, until the queue is back under the bound, also up to where the
// keyframe left it); only past that is a frame refused. Whatever the
// viewer's link does, what is held stays within twice the bound at the
// estimate plus a keyframe and a frame, and never above a fixed cap.
//
// Retransmissions and audio leave outside the queue; they are charged to the
// same budget, so that media leaves later by what they took.
//
// A probe asks for the next packets to leave at a higher rate, as one
// cluster, once enough of them wait: their spacing at the viewer measures
// what the link carries above the estimate.
//
// Pure logic on a caller's clock; the caller owns what the items point to.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace torvex_server::connection {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    struct Settings {
        // Rate while there is a backlog, over the estimate.
        double pacing_factor = 1.1;
        // At most this long at the pacing rate leaves at one instant (never
        // less than one full-size packet).
        std::chrono::microseconds burst{5000};
        // What may wait, in time at the estimate.
        std::chrono::milliseconds max_queue{200};
        // Whatever the estimate says, never more than this many bytes.
        std::size_t max_bytes = 8u << 20;
        // A probe waits this long at most for its cluster's packets.
        std::chrono::milliseconds probe_hold{70};
        // While packets wait, time the caller took to come back (a thread
        // woken late on a busy machine) still counts at the pacing rate, up
        // to this much; only idle time is held to `burst`. Without it every
        // late wake-up cost the stream rate, which the estimate then learnt
        // as the link's.
        std::chrono::milliseconds catch_up{100};
    };

    struct Item {
        std::size_t bytes = 0;  // 0: an event, leaves as soon as it is first
        void* object = nullptr;
    };

    // A probe cluster that has left: packets that left between `first` and
    // `last` (the caller's clock, taken around its sends) belong to it.
    struct Cluster {
        Time first{};
        Time last{};
        std::size_t packets = 0;
        std::size_t bytes = 0;
        std::uint64_t rate_bps = 0;
    };

    enum class Admission : std::uint8_t { Queued, Refused };

    Pacer() : Pacer(Settings{}) {}
    explicit Pacer(Settings settings) : settings_(settings) {}

    void set_estimate(std::uint64_t bps);
    std::uint64_t estimate() const { return estimate_bps_; }
    const Settings& settings() const { return settings_; }

    // Whether a frame of `bytes` may join the queue now. A refused frame
    // leaves the stream without its references: delta frames are refused
    // from then on until a keyframe is admitted (`skipping`).
    Admission admit_frame(std::size_t bytes, bool keyframe);
    bool skipping() const { return skipping_; }
    // Whether what waits is under the bound: the next frame may be encoded.
    bool has_room() const;

    // A packet (or event) to leave after those already queued.
    void push(Time now, Item item);

    // The item due at `now`, if any; else `next_due` says when one will be
    // (absent: nothing waits).
    std::optional<Item> pop(Time now);
    std::optional<Time> next_due(Time now);

    // Bytes sent outside the queue (retransmissions, audio).
    void charge(Time now, std::size_t bytes);

    // Starts a probe at `rate_bps` over the next `packets` packets (or what
    // waits after `probe_hold`). Ignored while one is under way, and when it
    // is no faster than the pacing rate.
    void start_probe(Time now, std::uint64_t rate_bps, std::size_t packets);
    bool probing() const { return probe_.has_value(); }
    // The caller's times around a probe packet's send (after `pop` gave it).
    void note_sent(Time before, Time after);
    // The cluster that has finished since the last call, if any.
    std::optional<Cluster> take_finished_probe();

    // What waits, in time at the estimate.
    std::chrono::microseconds queue_delay() const;
    std::size_t queued_bytes() const { return queued_bytes_; }
    std::size_t queued_items() const { return queue_.size(); }
    // True past half the bound: the encoder should produce less.
    bool pushback() const { return queue_delay() * 2 > settings_.max_queue; }

    // Everything that waits, for the caller to release (teardown, flush).
    std::deque<Item> clear();

private:
    struct Probe {
        std::uint64_t rate_bps = 0;
        std::size_t packets = 0;  // wanted
        Time armed{};
        bool releasing = false;
        bool last_popped = false;  // the packet just given is its last
        Cluster cluster{};
    };

    double rate_bps() const;
    double burst_bits() const;
    double cap_bits() const;
    void refill(Time now);
    void finish_probe();

    Settings settings_;
    std::uint64_t estimate_bps_ = 1'000'000;
    std::deque<Item> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t queued_packets_ = 0;
    double budget_bits_ = 0;
    std::optional<Time> last_refill_;
    bool skipping_ = false;
    bool after_keyframe_ = false;  // frames may fill the queue as far as the keyframe did
    std::chrono::microseconds keyframe_level_{0};  // what waited once the keyframe was taken
    std::optional<Probe> probe_;
    std::optional<Cluster> finished_;
};

}  // namespace torvex_server::connection
