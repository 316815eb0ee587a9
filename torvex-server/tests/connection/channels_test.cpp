// The data channels between the host and the viewer: the viewer's input
// channels reach the input service only with the input capability; the host's
// "display", "cursor_data" and "clipboard" channels carry what the host
// services publish, and the viewer's clipboard reaches the clipboard service.
#include "connection/session_fixture.hpp"

namespace torvex_test {
namespace {

template <class F>
bool eventually(std::chrono::milliseconds limit, F pred) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

std::string b64(const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

TEST(DataChannels, CarryInputDisplayCursorAndClipboardBothWays) {
    Session s;
    conn::DisplayState state;
    state.index = 1;
    state.width = 640;
    state.height = 360;
    state.rate = 30;
    state.sizes = {{0, 1920, 1080, {60, 30}}, {1, 640, 360, {}}};
    s.display_pair.first.send(state);
    s.start();
    for (const char* label : {"display", "cursor_data", "clipboard"}) {
        auto open = s.viewer.wait_for("dc-open", 20s, [&](const Json& j) { return j["label"] == label; });
        ASSERT_TRUE(open) << label << "\n" << s.viewer.transcript();
        EXPECT_EQ((*open)["ordered"], true);
        EXPECT_TRUE((*open)["maxRetransmits"].is_null());
        EXPECT_EQ((*open)["protocol"], "");
    }
    // The display state as it was when the channel opened, then a change.
    auto shown = s.viewer.wait_for("dc-message", 10s, [](const Json& j) { return j["label"] == "display"; });
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["text"],
              R"({"v":1,"index":1,"width":640,"height":360,"rate":30,"sizes":[{"index":0,"width":1920,"height":1080,"rates":[60,30]},{"index":1,"width":640,"height":360,"rates":[]}]})");
    state.width = -5;
    s.display_pair.first.send(state);
    auto changed = s.viewer.wait_for("dc-message", 10s, [](const Json& j) { return j["label"] == "display"; });
    ASSERT_TRUE(changed);
    EXPECT_NE((*changed)["text"].get<std::string>().find(R"("width":-5)"), std::string::npos);

    // The cursor capture's latest cursor on open, then a burst collapsed to its newest.
    auto latest = s.viewer.wait_for("dc-message", 10s, [](const Json& j) { return j["label"] == "cursor_data"; });
    ASSERT_TRUE(latest);
    EXPECT_EQ((*latest)["base64"], b64("latest-cursor"));
    auto cursor = [](const std::string& v) {
        return conn::CursorMessage{std::make_shared<const std::vector<std::uint8_t>>(v.begin(), v.end())};
    };
    (void)s.cursor_pair.first.send(cursor("c1"));
    auto moved = s.viewer.wait_for("dc-message", 10s, [](const Json& j) { return j["label"] == "cursor_data"; });
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)["base64"], b64("c1"));

    // Host clipboard to the viewer, viewer clipboard to the host.
    auto clip = conn::ClipboardMessage{std::make_shared<const std::vector<std::uint8_t>>(5, 0x42)};
    (void)s.clipboard_pair.first.send(clip);
    auto got = s.viewer.wait_for("dc-message", 10s, [](const Json& j) { return j["label"] == "clipboard"; });
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["base64"], b64("BBBBB"));
    s.viewer.send({{"cmd", "send"}, {"label", "clipboard"}, {"text", "from the viewer"}});
    EXPECT_TRUE(eventually(10s, [&] { return s.clipboard->taken() == std::vector<std::string>{"from the viewer"}; }));

    // Each input channel delivers its messages, in order, to the input service.
    for (const char* label : {"inputs", "keyboard", "mouse", "clicks"}) {
        ASSERT_TRUE(s.viewer.wait_for("dc-open", 10s, [&](const Json& j) { return j["label"] == label; }));
        s.viewer.send({{"cmd", "send"}, {"label", label}, {"base64", b64(std::string(label) + "-1")}});
        s.viewer.send({{"cmd", "send"}, {"label", label}, {"base64", b64(std::string(label) + "-2")}});
    }
    ASSERT_TRUE(eventually(10s, [&] { return s.input->taken().size() == 8; })) << s.input->taken().size();
    auto taken = s.input->taken();
    for (const char* label : {"inputs", "keyboard", "mouse", "clicks"}) {
        auto first = std::find(taken.begin(), taken.end(), std::string(label) + "-1");
        auto second = std::find(taken.begin(), taken.end(), std::string(label) + "-2");
        ASSERT_NE(first, taken.end());
        EXPECT_LT(first, second);
    }
}

// Each gate on its own: the label check with input granted, the input grant
// with the four input labels, the clipboard grant with input granted.
struct GateCase {
    const char* name;
    bool input_allowed;
    bool clipboard_allowed;
    std::vector<std::string> channels;
    std::vector<std::string> taken;  // the messages the input service gets
    bool clipboard_channel;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class ChannelGates : public ::testing::TestWithParam<GateCase> {};

TEST_P(ChannelGates, OnlyWhatTheGateLetsThroughIsTaken) {
    const GateCase& c = GetParam();
    SessionOptions o;
    o.input_allowed = c.input_allowed;
    o.clipboard_allowed = c.clipboard_allowed;
    o.viewer_channels = c.channels;
    Session s(o);
    s.start();
    ASSERT_TRUE(s.viewer.wait_for("dc-open", 20s, [](const Json& j) { return j["label"] == "display"; }))
        << s.viewer.transcript();
    for (const auto& label : c.channels) {
        ASSERT_TRUE(s.viewer.wait_for("dc-open", 10s, [&](const Json& j) { return j["label"] == label; })) << label;
        s.viewer.send({{"cmd", "send"}, {"label", label}, {"base64", b64("press " + label)}});
    }
    if (!c.taken.empty()) {
        EXPECT_TRUE(eventually(10s, [&] { return s.input->taken().size() >= c.taken.size(); }));
    }
    // Time for a message that should not come to arrive all the same.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(s.input->taken(), c.taken);
    const bool clipboard =
        s.viewer.wait_for("dc-open", c.clipboard_channel ? 10s : 100ms, [](const Json& j) { return j["label"] == "clipboard"; })
            .has_value();
    EXPECT_EQ(clipboard, c.clipboard_channel);
}

INSTANTIATE_TEST_SUITE_P(
    DataChannels, ChannelGates,
    ::testing::Values(GateCase{"LabelCheck", true, true, {"keyboard", "Keyboard", "keyboard ", "mine"}, {"press keyboard"}, true},
                      GateCase{"InputGrant", false, true, {"inputs", "keyboard", "mouse", "clicks"}, {}, true},
                      GateCase{"ClipboardGrant", true, false, {"mouse"}, {"press mouse"}, false}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvex_test
