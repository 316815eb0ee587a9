#include "torvex_server/x11_capture/yuv_convert.hpp"

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>

GST_DEBUG_CATEGORY_STATIC(torvexyuvconvert_debug);
#define GST_CAT_DEFAULT torvexyuvconvert_debug

struct TorvexYuvConvert {
    GstVideoFilter parent;
};

struct TorvexYuvConvertClass {
    GstVideoFilterClass parent_class;
};

G_DEFINE_TYPE(TorvexYuvConvert, torvex_yuv_convert, GST_TYPE_VIDEO_FILTER)

namespace {

using torvex_server::x11_capture::convert_frame;
using torvex_server::x11_capture::yuv_colorimetry_name;

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("{ BGRx, RGBx }")));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("{ I420, NV12 }")));

// The other side's caps: every field kept but the format and what describes
// the YUV (colorimetry, chroma siting), which this element sets.
GstCaps* transform_caps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps, GstCaps* filter) {
    GstCaps* out = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        GstStructure* s = gst_structure_copy(gst_caps_get_structure(caps, i));
        gst_structure_remove_fields(s, "format", "colorimetry", "chroma-site", nullptr);
        GValue formats = G_VALUE_INIT;
        gst_value_list_init(&formats, 2);
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_STRING);
        g_value_set_static_string(&v, direction == GST_PAD_SINK ? "I420" : "BGRx");
        gst_value_list_append_value(&formats, &v);
        g_value_set_static_string(&v, direction == GST_PAD_SINK ? "NV12" : "RGBx");
        gst_value_list_append_value(&formats, &v);
        g_value_unset(&v);
        gst_structure_take_value(s, "format", &formats);
        if (direction == GST_PAD_SINK)
            gst_structure_set(s, "colorimetry", G_TYPE_STRING, yuv_colorimetry_name(), nullptr);
        out = gst_caps_merge_structure(out, s);
    }
    if (filter) {
        GstCaps* both = gst_caps_intersect_full(filter, out, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(out);
        out = both;
    }
    return out;
}

GstFlowReturn transform_frame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
    if (!convert_frame(in, out)) {
        GST_ELEMENT_ERROR(filter, CORE, NEGOTIATION, (nullptr), ("cannot convert %s %dx%d to %s %dx%d",
                          GST_VIDEO_INFO_NAME(&in->info), GST_VIDEO_FRAME_WIDTH(in), GST_VIDEO_FRAME_HEIGHT(in),
                          GST_VIDEO_INFO_NAME(&out->info), GST_VIDEO_FRAME_WIDTH(out), GST_VIDEO_FRAME_HEIGHT(out)));
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

gboolean set_info(GstVideoFilter*, GstCaps*, GstVideoInfo* in, GstCaps*, GstVideoInfo* out) {
    return GST_VIDEO_INFO_WIDTH(in) == GST_VIDEO_INFO_WIDTH(out) &&
           GST_VIDEO_INFO_HEIGHT(in) == GST_VIDEO_INFO_HEIGHT(out);
}

}  // namespace

static void torvex_yuv_convert_class_init(TorvexYuvConvertClass* klass) {
    GST_DEBUG_CATEGORY_INIT(torvexyuvconvert_debug, "torvexyuvconvert", 0, "Screen RGB to 4:2:0 converter");
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "Screen RGB to YUV converter", "Filter/Converter/Video",
                                          "Converts 32-bit RGB screen images to I420 or NV12 with SIMD", "Torvex");
    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    auto* base = GST_BASE_TRANSFORM_CLASS(klass);
    base->transform_caps = transform_caps;
    base->passthrough_on_same_caps = FALSE;
    auto* video = GST_VIDEO_FILTER_CLASS(klass);
    video->set_info = set_info;
    video->transform_frame = transform_frame;
}

static void torvex_yuv_convert_init(TorvexYuvConvert*) {}

namespace torvex_server::x11_capture {

GstVideoColorimetry yuv_colorimetry() {
    GstVideoColorimetry c{};
    c.range = GST_VIDEO_COLOR_RANGE_16_235;
    c.matrix = GST_VIDEO_COLOR_MATRIX_BT601;
    c.transfer = GST_VIDEO_TRANSFER_SRGB;
    c.primaries = GST_VIDEO_COLOR_PRIMARIES_BT709;
    return c;
}

const char* yuv_colorimetry_name() {
    static const char* const name = [] {
        const GstVideoColorimetry c = yuv_colorimetry();
        return gst_video_colorimetry_to_string(&c);  // kept for the process's life
    }();
    return name;
}

bool convert_frame(const GstVideoFrame* in, GstVideoFrame* out) {
    const GstVideoFormat from = GST_VIDEO_FRAME_FORMAT(in), to = GST_VIDEO_FRAME_FORMAT(out);
    const int w = GST_VIDEO_FRAME_WIDTH(in), h = GST_VIDEO_FRAME_HEIGHT(in);
    if (w != GST_VIDEO_FRAME_WIDTH(out) || h != GST_VIDEO_FRAME_HEIGHT(out)) return false;
    if (from != GST_VIDEO_FORMAT_BGRx && from != GST_VIDEO_FORMAT_RGBx) return false;
    // libyuv names 32-bit formats by the word read little-endian: bytes
    // B, G, R, x are its "ARGB", bytes R, G, B, x its "ABGR".
    const bool bgrx = from == GST_VIDEO_FORMAT_BGRx;
    const auto* src = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0));
    const int ss = GST_VIDEO_FRAME_PLANE_STRIDE(in, 0);
    auto plane = [out](int i) { return static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, i)); };
    auto stride = [out](int i) { return GST_VIDEO_FRAME_PLANE_STRIDE(out, i); };
    int r = -1;
    if (to == GST_VIDEO_FORMAT_I420) {
        r = bgrx ? libyuv::ARGBToI420(src, ss, plane(0), stride(0), plane(1), stride(1), plane(2), stride(2), w, h)
                 : libyuv::ABGRToI420(src, ss, plane(0), stride(0), plane(1), stride(1), plane(2), stride(2), w, h);
    } else if (to == GST_VIDEO_FORMAT_NV12) {
        r = bgrx ? libyuv::ARGBToNV12(src, ss, plane(0), stride(0), plane(1), stride(1), w, h)
                 : libyuv::ABGRToNV12(src, ss, plane(0), stride(0), plane(1), stride(1), w, h);
    }
    return r == 0;
}

GType yuv_convert_get_type() { return torvex_yuv_convert_get_type(); }

}  // namespace torvex_server::x11_capture
