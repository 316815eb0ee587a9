#pragma once
// Which captured frames the shared encoder encodes. Every streaming viewer
// connection says whether its send queue has room for another frame; a
// captured frame is left out before it is encoded only while none has.
// Leaving a frame out there costs the viewers that frame and nothing else:
// the next one refers to what was encoded before, so no keyframe is needed,
// whereas an encoded frame left out breaks the frames after it.
//
// One encode feeds every viewer, so one viewer far slower than the others
// does not hold the capture back: the others go on at the full rate, and
// that viewer's own queue takes what it can (its connection leaves frames
// out past twice its bound and asks for a keyframe within its one-a-second
// limit).

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace torvex_server::desktop_capture {

class FrameAdmission : public std::enable_shared_from_this<FrameAdmission> {
public:
    // True while the connection's send queue has room for another frame.
    // Called on the capture's streaming thread.
    using Room = std::function<bool()>;

    // A connection's place among those asked; leaves on destruction.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) { other.id_ = 0; }
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class FrameAdmission;
        Ticket(std::weak_ptr<FrameAdmission> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        std::weak_ptr<FrameAdmission> owner_;
        std::uint64_t id_ = 0;
    };

    static std::shared_ptr<FrameAdmission> create() { return std::shared_ptr<FrameAdmission>(new FrameAdmission()); }

    [[nodiscard]] Ticket join(Room room);

    // Whether the next captured frame is to be encoded: true with no
    // connection asked or any one with room; else the frame is counted as
    // left out.
    bool admit();
    std::uint64_t left_out() const { return left_out_.load(); }

private:
    FrameAdmission() = default;
    void leave(std::uint64_t id);

    std::mutex mu_;
    std::vector<std::pair<std::uint64_t, Room>> rooms_;
    std::uint64_t next_id_ = 1;
    std::atomic<std::uint64_t> left_out_{0};
};

// Drops the raw frames that leave `pad` while `admission` admits none (the
// pad sits before the encoder). The probe holds `admission`.
void install_frame_admission(GstPad* pad, std::shared_ptr<FrameAdmission> admission);

}  // namespace torvex_server::desktop_capture
