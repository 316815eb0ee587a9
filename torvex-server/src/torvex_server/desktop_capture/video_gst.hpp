#pragma once
// Owning handles for the GStreamer objects the video pipeline code passes
// around: each holds one full (non-floating) reference.

#include <memory>

#include <gst/gst.h>

namespace torvex_server::desktop_capture {

struct GstObjectUnref {
    void operator()(gpointer object) const {
        if (object) gst_object_unref(object);
    }
};

using ElementRef = std::unique_ptr<GstElement, GstObjectUnref>;
using PadRef = std::unique_ptr<GstPad, GstObjectUnref>;

// Takes over a newly made element (floating or not) as a full reference.
inline ElementRef adopt_element(GstElement* element) {
    if (element) gst_object_ref_sink(element);
    return ElementRef(element);
}

struct CapsUnref {
    void operator()(GstCaps* caps) const {
        if (caps) gst_caps_unref(caps);
    }
};
using CapsRef = std::unique_ptr<GstCaps, CapsUnref>;

// The child of `bin` with that instance name, or null.
inline ElementRef child(GstElement* bin, const char* name) {
    return ElementRef(gst_bin_get_by_name(GST_BIN(bin), name));
}

}  // namespace torvex_server::desktop_capture
