// The signal task: applies the viewer's offer, answers it, and applies the
// viewer's candidates (holding those that come before the offer).
#include <deque>

#include "torvex_base/log.hpp"
#include "torvex_server/connection/ice_settings.hpp"
#include "torvex_server/connection/viewer_connection.hpp"

namespace torvex_server::connection {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using torvex_base::Status;
using torvex_base::unexpected;
using namespace std::chrono_literals;

namespace {

inline constexpr std::size_t kMaxPendingCandidates = 64;

rt::asio::awaitable<void> close_peer(const std::shared_ptr<PeerConnection>& peer) {
    auto p = peer;
    auto closing = [p]() -> rt::asio::awaitable<void> { co_await p->close(); };
    auto r = co_await rt::select(closing(), rt::sleep(2s));
    (void)r;
}

void send_closed(const SessionControllerSender& controller, const std::string& session_id) {
    ConnectionClosedCommand cmd{session_id};
    (void)controller.try_send(SessionControllerCommand(std::move(cmd)));
}

}  // namespace

rt::asio::awaitable<Status> handle_signal_message(std::string session_id, rt::CancellationToken scope,
                                                  InboundSignalReceiver inbound, std::shared_ptr<PeerConnection> peer,
                                                  SessionControllerSender controller,
                                                  std::optional<Nat1to1Config> nat_1to1) {
    std::deque<CandidateInit> pending;
    for (;;) {
        auto r = co_await rt::select(scope.cancelled(), inbound.recv());
        if (r.index() == 0) {
            co_await close_peer(peer);
            send_closed(controller, session_id);
            co_return Status{};
        }
        auto msg = std::move(std::get<1>(r));
        if (!msg) co_return Status{};  // every sender is gone

        if (auto* offer = std::get_if<OfferSignal>(&*msg)) {
            log::info(kLogTarget, fmt::format("received offer from the client {}", session_id));
            auto desc = parse_session_description(offer->description_json);
            offer->description_json.clear();
            if (!desc) co_return unexpected(desc.error());
            auto set = co_await peer->set_remote_description(std::move(*desc));
            if (!set) co_return unexpected(set.error());
            auto answer = co_await peer->create_answer();
            if (!answer) co_return unexpected(answer.error());
            auto local = co_await peer->set_local_description(std::move(*answer));
            if (!local) co_return unexpected(local.error());
            if (!pending.empty()) {
                log::info(kLogTarget, fmt::format("processing {} pre-buffered ICE candidates", pending.size()));
                while (!pending.empty()) {
                    auto added = peer->add_ice_candidate(pending.front());
                    pending.pop_front();
                    if (!added) {
                        log::error(kLogTarget,
                                   fmt::format("failed to add pre-buffered ICE candidate: {}", added.error().to_string()));
                    }
                }
            }
            auto description = peer->local_description();
            if (!description) {
                log::error(kLogTarget, "failed to generate local_description");
                continue;
            }
            // Candidates gathered by now are in the description: they are
            // advertised as the trickled ones are.
            description->sdp = advertise_in_sdp(nat_1to1, description->sdp);
            log::debug(kLogTarget, fmt::format("local_description {}", description->sdp));
            auto json = write_session_description(*description);
            if (!json) {
                log::error(kLogTarget, fmt::format("failed to generate local_description: {}", json.error().to_string()));
                continue;
            }
            AnswerCommand cmd{session_id, std::move(*json), scope};
            SessionControllerCommand out = std::move(cmd);
            (void)co_await controller.send(std::move(out));
        } else if (auto* ice = std::get_if<IceSignal>(&*msg)) {
            log::info(kLogTarget, fmt::format("received ICE candidate from the client {}",
                                              ice->candidate_json ? "Some(\"" + *ice->candidate_json + "\")" : "None"));
            if (!ice->candidate_json) continue;
            auto candidate = parse_candidate_init(*ice->candidate_json);
            if (!candidate) {
                log::error(kLogTarget, fmt::format("failed to deserialize ICE candidate: {}", candidate.error().to_string()));
                continue;
            }
            if (peer->has_remote_description()) {
                auto added = peer->add_ice_candidate(*candidate);
                if (!added) {
                    log::error(kLogTarget,
                               fmt::format("failed to add ICE candidate (continuing): {}", added.error().to_string()));
                }
            } else {
                if (pending.size() >= kMaxPendingCandidates) {
                    log::warn(kLogTarget, fmt::format("ICE candidate buffer full ({} candidates), dropping oldest",
                                                      kMaxPendingCandidates));
                    pending.pop_front();
                }
                pending.push_back(std::move(*candidate));
            }
        } else {
            log::info(kLogTarget, fmt::format("received close signal for session_id: {}", session_id));
            scope.cancel();
            co_await close_peer(peer);
            send_closed(controller, session_id);
            log::info(kLogTarget, fmt::format("peer closed for session_id: {}", session_id));
            co_return Status{};
        }
    }
}

}  // namespace torvex_server::connection
