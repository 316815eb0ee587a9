#include "torvex_server/x11_capture/shm.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>

#include <xcb/shm.h>

#include "gst_test_util.hpp"

namespace {

using namespace torvex_server::x11_capture;

class ShmSegments : public ::testing::Test {
protected:
    void SetUp() override {
        torvex_test::gst_setup();
        x_ = torvex_test::XServer::xvfb("320x240x24");
        conn_ = xcb_connect(x_->display().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(conn_), 0);
    }
    void TearDown() override { xcb_disconnect(conn_); }

    // Whether the server still knows the segment (a GetImage into it succeeds).
    bool attached(const ShmSegment& s) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        xcb_generic_error_t* err = nullptr;
        auto* r = xcb_shm_get_image_reply(
            conn_, xcb_shm_get_image(conn_, root, 0, 0, 4, 4, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s.id, 0), &err);
        std::free(err);
        std::free(r);
        return r != nullptr;
    }

    std::unique_ptr<torvex_test::XServer> x_;
    xcb_connection_t* conn_ = nullptr;
};

TEST_F(ShmSegments, TheServerWritesIntoTheMappedSegment) {
    auto seg = shm_create_segment(conn_, 320 * 240 * 4);
    ASSERT_TRUE(seg) << seg.error().text();
    EXPECT_EQ(seg->size, 320u * 240 * 4);
    std::memset(seg->address, 0xAB, seg->size);
    EXPECT_TRUE(attached(*seg));
    // The 4x4 image of a black root overwrote the first 64 bytes.
    EXPECT_EQ(static_cast<unsigned char*>(seg->address)[0] & 0xff, 0);
    EXPECT_EQ(static_cast<unsigned char*>(seg->address)[64], 0xAB);
    ASSERT_TRUE(shm_detach(conn_, seg->id));
    EXPECT_FALSE(attached(*seg));
    ::munmap(seg->address, seg->size);
}

TEST_F(ShmSegments, RefusesSizesThatDoNotFit32Bits) {
    auto seg = shm_create_segment(conn_, 1ull << 32);
    ASSERT_FALSE(seg);
    EXPECT_EQ(seg.error().text(), "frame of 4294967296 bytes");
    EXPECT_EQ(seg.error().kind(), CaptureError::Kind::message);
}

TEST_F(ShmSegments, ThePoolRecyclesAndReplacesStaleSizes) {
    auto first = shm_create_segment(conn_, 4096);
    ASSERT_TRUE(first);
    auto pool = std::make_shared<ShmPool>(*first);
    // Same size: the pooled segment itself.
    auto a = pool->take(conn_, 4096);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, first->id);
    EXPECT_EQ(pool->free_count(), 0u);
    // Pool empty: a new one.
    auto b = pool->take(conn_, 4096);
    ASSERT_TRUE(b);
    EXPECT_NE(b->id, a->id);
    // Lend both; freeing the buffers returns them, last returned first reused.
    GstBuffer* ba = gst_buffer_new();
    gst_buffer_append_memory(ba, pool->lend(*a));
    GstBuffer* bb = gst_buffer_new();
    gst_buffer_append_memory(bb, pool->lend(*b));
    gst_buffer_unref(ba);
    gst_buffer_unref(bb);
    EXPECT_EQ(pool->free_count(), 2u);
    auto again = pool->take(conn_, 4096);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, b->id);
    pool->give_back(*again);
    // Another size: both stale segments are detached on the way to a new one.
    auto big = pool->take(conn_, 8192);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size, 8192u);
    EXPECT_EQ(pool->free_count(), 0u);
    EXPECT_FALSE(attached(*a));
    EXPECT_FALSE(attached(*b));
    EXPECT_TRUE(attached(*big));
    pool->give_back(*big);
}

TEST_F(ShmSegments, LentMemoryOutlivesThePoolsOwner) {
    auto first = shm_create_segment(conn_, 4096);
    ASSERT_TRUE(first);
    std::memset(first->address, 0x5A, 4096);
    auto pool = std::make_shared<ShmPool>(*first);
    auto seg = pool->take(conn_, 4096);
    ASSERT_TRUE(seg);
    GstBuffer* buf = gst_buffer_new();
    gst_buffer_append_memory(buf, pool->lend(*seg));
    std::weak_ptr<ShmPool> watch = pool;
    pool.reset();  // the capture stopped
    ASSERT_FALSE(watch.expired());  // the buffer holds it
    GstMapInfo m;
    ASSERT_TRUE(gst_buffer_map(buf, &m, GST_MAP_READ));
    EXPECT_EQ(m.size, 4096u);
    EXPECT_EQ(m.data[4095], 0x5A);
    gst_buffer_unmap(buf, &m);
    gst_buffer_unref(buf);
    EXPECT_TRUE(watch.expired());  // the last holder unmapped it all
}

}  // namespace
