// The encoder kinds as the display side names them, the codec numbers, the
// name of the encoder running now and the lock that keeps encoder changes
// and joining viewers apart.

#include <gtest/gtest.h>

#include <vector>

#include "desktop_capture/video_test_util.hpp"
#include "display/display_test_util.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "torvex_server/display/capture_settings.hpp"

namespace {

namespace dc = torvex_server::desktop_capture;
namespace display = torvex_server::display;
namespace rt = torvex_base::rt;
using namespace std::chrono_literals;
using torvex_proto::EncoderConf;

// The index is a template argument because emplace needs it at compile time. The chosen
// alternative is value-initialised and the rest of the configuration keeps its defaults, so a case
// depends on the encoder kind alone.
template <std::size_t I>
EncoderConf with_alternative() {
    EncoderConf c;
    c.encoder.emplace<I>();
    return c;
}

TEST(CaptureSettingsKinds, EachEncoderAlternativeHasItsElementAndCeiling) {
    using E = EncoderConf::Encoder;
    struct Row {
        EncoderConf conf;
        const char* element;
        std::int32_t ceiling;
    };
    // The first row never picks an alternative: a default configuration must answer "unknown" with
    // a ceiling of 60. Openh264, Av1enc and Vp9 are held to 30, the other kinds to 60.
    const std::vector<Row> table{
        {EncoderConf{}, "unknown", 60},
        {with_alternative<E::Nvh264>(), "nvautogpuh264enc", 60},
        {with_alternative<E::Openh264>(), "openh264enc", 30},
        {with_alternative<E::VtencH264>(), "vtenc_h264", 60},
        {with_alternative<E::Mfh264>(), "mfh264enc", 60},
        {with_alternative<E::Av1enc>(), "av1enc", 30},
        {with_alternative<E::Vah264>(), "vah264enc", 60},
        {with_alternative<E::Vah264lp>(), "vah264lpenc", 60},
        {with_alternative<E::Vp9>(), "vp9enc", 30},
    };
    for (const auto& row : table) {
        EXPECT_EQ(display::encoder_element_name(row.conf), row.element);
        EXPECT_EQ(display::encoder_ceiling(row.conf), row.ceiling) << row.element;
    }
    // Codec 0 counts as 1, while 1, 2 and 3 map to themselves. Spelling out the first pair's type
    // lets the list deduce the rest.
    for (auto [codec, normalised] : {std::pair{0, 1}, {1, 1}, {2, 2}, {3, 3}})
        EXPECT_EQ(display::normalised_codec(codec), normalised) << codec;
}

// Each case runs in a process of its own (ctest), so the record starts unset.
TEST(CaptureSettingsActiveEncoder, WithNothingRecordedAndNoEncoderItIsOpenh264) {
    torvex_test::gst_setup();
    // Held to the end of the test, so the kinds are still hidden when the name is asked for.
    std::vector<std::unique_ptr<torvex_test::HiddenFactory>> hidden;
    for (auto k : {dc::VideoEncoderKind::Nvh264, dc::VideoEncoderKind::Openh264, dc::VideoEncoderKind::VtencH264,
                   dc::VideoEncoderKind::Mfh264, dc::VideoEncoderKind::Av1enc, dc::VideoEncoderKind::Vah264,
                   dc::VideoEncoderKind::Vah264lp, dc::VideoEncoderKind::Vp9})
        hidden.push_back(std::make_unique<torvex_test::HiddenFactory>(dc::kind_info(k).factory));
    // With no candidate left, the name below can come only from the fallback.
    ASSERT_TRUE(dc::encoder_candidates().empty());
    EXPECT_EQ(display::active_encoder_name(), "openh264enc");
}

TEST(CaptureSettingsActiveEncoder, TheRecordWinsOverTheFirstCandidate) {
    torvex_test::gst_setup();
    // Hiding this encoder makes the first candidate a different one, so the name recorded later
    // can be told apart from the candidate's.
    torvex_test::HiddenFactory openh264("openh264enc");
    const auto candidates = dc::encoder_candidates();
    ASSERT_FALSE(candidates.empty());
    // Nothing is recorded yet, so the name follows the first candidate.
    EXPECT_EQ(display::active_encoder_name(), display::encoder_element_name(candidates.front()));
    EXPECT_NE(display::active_encoder_name(), "openh264enc");
    dc::publish_active_encoder(1, false, 30, "openh264enc");
    EXPECT_EQ(display::active_encoder_name(), "openh264enc");
}

TEST(CaptureSettingsLock, ReadersShareItAndWaitForAChangeOnlyUntilTheirDeadline) {
    rt::Runtime runtime;
    auto context = std::make_shared<display::DisplayContext>(display::DisplayContextOptions{});
    // Both results stay alive together, which shows that one reader does not shut out another.
    auto first = torvex_test::run_within(runtime, display::read_lock_encoder_change(context, 200ms));
    auto second = torvex_test::run_within(runtime, display::read_lock_encoder_change(context, 200ms));
    EXPECT_TRUE(first && second);  // creations and starts overlap
    EXPECT_FALSE(context->encoder_change_lock.try_write());
    // Both holds must go before the next try_write, which does not wait and would come back empty.
    first.reset();
    second.reset();

    auto change = context->encoder_change_lock.try_write();
    ASSERT_TRUE(change);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(torvex_test::run_within(runtime, display::read_lock_encoder_change(context, 300ms)));
    // The wait is checked against 280 ms, not the full 300, to leave some slack in the timing.
    // This shows the reader waited for its deadline instead of giving up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);

    // A change that ends within the deadline lets the reader in.
    std::thread release([&] {
        // The delay gives the reader below time to start waiting while the change is still held.
        std::this_thread::sleep_for(200ms);
        change->unlock();
    });
    EXPECT_TRUE(torvex_test::run_within(runtime, display::read_lock_encoder_change(context, 5000ms)));
    // The thread uses the change by reference and must be joined before either is destroyed. The
    // check above is an EXPECT, so this line is reached even when it fails.
    release.join();
}

}  // namespace
