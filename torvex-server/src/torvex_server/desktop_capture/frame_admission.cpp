#include "torvex_server/desktop_capture/frame_admission.hpp"

#include <algorithm>

namespace torvex_server::desktop_capture {

FrameAdmission::Ticket& FrameAdmission::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        if (auto owner = owner_.lock(); owner && id_) owner->leave(id_);
        owner_ = std::move(other.owner_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

FrameAdmission::Ticket::~Ticket() {
    if (auto owner = owner_.lock(); owner && id_) owner->leave(id_);
}

FrameAdmission::Ticket FrameAdmission::join(Room room) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_id_++;
    rooms_.emplace_back(id, std::move(room));
    return Ticket(weak_from_this(), id);
}

void FrameAdmission::leave(std::uint64_t id) {
    Room gone;
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(rooms_.begin(), rooms_.end(), [id](const auto& r) { return r.first == id; });
        if (it == rooms_.end()) return;
        gone = std::move(it->second);
        rooms_.erase(it);
    }
}

bool FrameAdmission::admit() {
    std::vector<Room> rooms;
    {
        std::lock_guard lock(mu_);
        if (rooms_.empty()) return true;
        rooms.reserve(rooms_.size());
        for (const auto& r : rooms_) rooms.push_back(r.second);
    }
    // Asked outside the lock: a connection's room takes its own send queue's.
    for (const auto& room : rooms) {
        if (!room || room()) return true;
    }
    left_out_.fetch_add(1);
    return false;
}

namespace {

GstPadProbeReturn admission_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
    auto& admission = **static_cast<std::shared_ptr<FrameAdmission>*>(data);
    return admission.admit() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

void admission_free(gpointer data) { delete static_cast<std::shared_ptr<FrameAdmission>*>(data); }

}  // namespace

void install_frame_admission(GstPad* pad, std::shared_ptr<FrameAdmission> admission) {
    if (!pad || !admission) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, admission_probe, new std::shared_ptr<FrameAdmission>(std::move(admission)),
                      admission_free);
}

}  // namespace torvex_server::desktop_capture
