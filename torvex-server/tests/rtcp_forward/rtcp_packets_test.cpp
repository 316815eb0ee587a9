// Parsing the viewer's compound RTCP and sorting it to the stream it concerns.
#include <gtest/gtest.h>

#include "rtcp_forward/rtcp_bytes.hpp"
#include "torvex_server/rtcp_forward/forwarder.hpp"

namespace {

namespace rf = torvex_server::rtcp_forward;
namespace rb = torvex_test::rtcp;

constexpr std::uint32_t kVideo = 0x1111;
constexpr std::uint32_t kAudio = 0x2222;

TEST(RtcpPackets, CompoundMessageParsesInOrder) {
    const auto bytes = rb::compound({
        rb::receiver_report(9, {{kVideo, 26, -3}, {kAudio, 200, 70000}}),
        rb::transport_feedback(kVideo),
        rb::remb(3, 150000, {kVideo, kAudio}),
        rb::pli(kVideo),
        rb::fir({kAudio, kVideo}),
        rb::feedback(205, 1, 1, kVideo, rb::Bytes{0, 5, 0, 0}),  // NACK
    });
    const auto batch = rf::parse_compound(bytes);
    ASSERT_EQ(batch.size(), 6u);
    const auto& rr = std::get<rf::ReceiverReport>(batch[0]);
    EXPECT_EQ(rr.sender_ssrc, 9u);
    ASSERT_EQ(rr.reports.size(), 2u);
    EXPECT_EQ(rr.reports[0].fraction_lost, 26);
    EXPECT_EQ(rr.reports[0].cumulative_lost, -3);
    EXPECT_EQ(rr.reports[1].cumulative_lost, 70000);
    EXPECT_EQ(std::get<rf::TransportFeedback>(batch[1]).media_ssrc, kVideo);
    const auto& remb = std::get<rf::Remb>(batch[2]);
    EXPECT_EQ(remb.bitrate, 150000u << 3);
    EXPECT_EQ(remb.ssrcs, (std::vector<std::uint32_t>{kVideo, kAudio}));
    EXPECT_EQ(std::get<rf::PictureLoss>(batch[3]).media_ssrc, kVideo);
    EXPECT_EQ(std::get<rf::FullIntraRequest>(batch[4]).ssrcs, (std::vector<std::uint32_t>{kAudio, kVideo}));
    const auto& nack = std::get<rf::OtherRtcp>(batch[5]);
    EXPECT_EQ(nack.packet_type, 205);
    EXPECT_EQ(nack.format, 1);
}

TEST(RtcpPackets, MalformedPacketEndsTheMessageButKeepsWhatCameBefore) {
    const auto good = rb::pli(kVideo);
    struct Case {
        const char* what;
        rb::Bytes tail;
    };
    auto truncated = rb::receiver_report(1, {{kVideo, 5}});
    truncated[3] = 20;  // length past the end
    auto short_rr = rb::packet(2, 201, rb::Bytes(4 + 24, 0));  // says two blocks, holds one
    auto version1 = rb::pli(kVideo);
    version1[0] = 0x41;
    auto short_fb = rb::packet(1, 206, rb::Bytes(4, 0));
    for (const auto& c : {Case{"length past the end", truncated}, Case{"blocks missing", short_rr},
                          Case{"wrong version", version1}, Case{"feedback without media ssrc", short_fb},
                          Case{"three stray bytes", rb::Bytes{0x80, 201, 0}}}) {
        const auto batch = rf::parse_compound(rb::compound({good, c.tail, good}));
        ASSERT_EQ(batch.size(), 1u) << c.what;
        EXPECT_TRUE(std::holds_alternative<rf::PictureLoss>(batch[0])) << c.what;
    }
}

TEST(RtcpPackets, ForwarderSortsPacketsToTheStreamTheyConcern) {
    rf::RtcpForwarder forwarder(kVideo, kAudio);
    forwarder.inbound(rb::compound({
        rb::receiver_report(9, {{kAudio, 200}, {kVideo, 12}}),
        rb::receiver_report(9, {}),  // no reception report: concerns nobody
        rb::transport_feedback(kAudio),  // transport-wide: the video reader's
        rb::pli(kAudio),
        rb::fir({kVideo}),
    }));
    auto video = forwarder.video().try_recv();
    ASSERT_TRUE(video);
    ASSERT_EQ(video->size(), 3u);
    const auto& rr = std::get<rf::ReceiverReport>((*video)[0]);
    ASSERT_EQ(rr.reports.size(), 1u);
    EXPECT_EQ(rr.reports[0].ssrc, kVideo);
    EXPECT_TRUE(std::holds_alternative<rf::TransportFeedback>((*video)[1]));
    EXPECT_TRUE(std::holds_alternative<rf::FullIntraRequest>((*video)[2]));
    auto audio = forwarder.audio().try_recv();
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->size(), 2u);
    EXPECT_EQ(std::get<rf::ReceiverReport>((*audio)[0]).reports[0].fraction_lost, 200);
    EXPECT_TRUE(std::holds_alternative<rf::PictureLoss>((*audio)[1]));

    // A message that concerns neither stream queues nothing.
    forwarder.inbound(rb::receiver_report(9, {}));
    EXPECT_FALSE(forwarder.video().try_recv());
    EXPECT_FALSE(forwarder.audio().try_recv());
}

TEST(RtcpPackets, AReaderFallenBehindLosesItsOldestBatchAndCloseEndsReads) {
    rf::RtcpForwarder forwarder(kVideo, kAudio, 2);
    for (std::uint32_t i = 1; i <= 3; ++i) forwarder.inbound(rb::receiver_report(i, {{kVideo, 0}}));
    forwarder.close();
    std::vector<std::uint32_t> senders;
    while (auto b = forwarder.video().try_recv()) senders.push_back(std::get<rf::ReceiverReport>((*b)[0]).sender_ssrc);
    EXPECT_EQ(senders, (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(forwarder.video().try_recv().error(), torvex_base::rt::ChannelError::Closed);
}

}  // namespace
