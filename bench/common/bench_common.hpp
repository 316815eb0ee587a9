#pragma once
// What the benchmark programs share: CPU time of this and other processes,
// percentiles, the command line, and the painter process that puts the
// content on the screen.

#include <gst/gst.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "torvex_testenv/process.hpp"

namespace torvex_bench {

// CPU seconds (utime + stime) of a process, from /proc/<pid>/stat; 0 when gone.
inline double process_cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double self_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Nearest-rank percentile, p in [0, 1]; 0 for no samples.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// name=value,... of the given properties of an element (those it has), as
// GStreamer serialises them.
inline std::string describe_properties(GstElement* element, const std::vector<const char*>& names) {
    if (!element) return "none";
    std::string out;
    for (const char* p : names) {
        GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), p);
        if (!spec || !(spec->flags & G_PARAM_READABLE)) continue;
        GValue v = G_VALUE_INIT;
        g_value_init(&v, spec->value_type);
        g_object_get_property(G_OBJECT(element), p, &v);
        gchar* text = gst_value_serialize(&v);
        if (!out.empty()) out += ",";
        out += std::string(p) + "=" + (text ? text : "?");
        g_free(text);
        g_value_unset(&v);
    }
    return out;
}

// A converter: its factory, the settings a general converter has, and the
// format and colorimetry it puts out (the picture both sides must agree on).
inline std::string describe_converter(GstElement* convert) {
    if (!convert) return "none";
    GstElementFactory* f = gst_element_get_factory(convert);
    std::string out = f ? GST_OBJECT_NAME(f) : "?";
    const std::string settings =
        describe_properties(convert, {"n-threads", "dither", "chroma-resampler", "chroma-mode", "matrix-mode",
                                      "gamma-mode", "primaries-mode", "alpha-mode", "dither-quantization"});
    // No spaces: run.sh takes a RESULT line's fields apart at them.
    if (!settings.empty()) out += "[" + settings + "]";
    if (GstPad* pad = gst_element_get_static_pad(convert, "src")) {
        if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            const char* format = gst_structure_get_string(s, "format");
            const char* colorimetry = gst_structure_get_string(s, "colorimetry");
            out += std::string("->") + (format ? format : "?") + "/" + (colorimetry ? colorimetry : "?");
            gst_caps_unref(caps);
        }
        gst_object_unref(pad);
    }
    return out;
}

// Every setting of an element (its readable and writable properties but its
// name and parent), in the order the element declares them.
inline std::string describe_settings(GstElement* element) {
    if (!element) return "none";
    guint n = 0;
    GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(element), &n);
    std::vector<const char*> names;
    for (guint i = 0; i < n; ++i) {
        const GParamSpec* s = specs[i];
        const std::string name = g_param_spec_get_name(const_cast<GParamSpec*>(s));
        if (name == "name" || name == "parent") continue;
        if ((s->flags & G_PARAM_READABLE) && (s->flags & G_PARAM_WRITABLE)) names.push_back(s->name);
    }
    std::string out = describe_properties(element, names);
    g_free(specs);
    return out;
}

// --name value pairs; anything else is an error.
class Args {
public:
    Args(int argc, char** argv, const char* usage) : usage_(usage) {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a.rfind("--", 0) != 0 || i + 1 >= argc) fail("bad argument " + a);
            values_[a.substr(2)] = argv[++i];
        }
    }
    std::string get(const std::string& name, const std::string& fallback) const {
        auto it = values_.find(name);
        return it == values_.end() ? fallback : it->second;
    }
    double number(const std::string& name, double fallback) const {
        auto it = values_.find(name);
        if (it == values_.end()) return fallback;
        char* end = nullptr;
        const double v = std::strtod(it->second.c_str(), &end);
        if (!end || *end || v <= 0) fail("--" + name + " needs a positive number");
        return v;
    }
    [[noreturn]] void fail(const std::string& why) const {
        std::fprintf(stderr, "%s\nusage: %s\n", why.c_str(), usage_);
        std::exit(2);
    }

private:
    const char* usage_;
    std::map<std::string, std::string> values_;
};

inline const std::vector<std::string>& contents() {
    static const std::vector<std::string> c = {"static", "object", "repaint", "scroll"};
    return c;
}

// The painter helper, built beside the benchmark programs; pinned to `cpus`
// (a taskset list) when given, so that it does not share the pipeline's cores.
inline torvex_testenv::ChildProcess start_painter(const std::string& content, const std::string& display,
                                                  const std::string& cpus) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    torvex_testenv::ProcessOptions o;
    const std::string painter = (self.parent_path() / "torvex_bench_painter").string();
    if (cpus.empty()) o.argv = {painter, content};
    else o.argv = {"taskset", "-c", cpus, painter, content};
    o.env["DISPLAY"] = display;
    o.log = std::filesystem::temp_directory_path() / ("torvex-bench-painter-" + std::to_string(getpid()) + ".log");
    return torvex_testenv::ChildProcess(std::move(o));
}

}  // namespace torvex_bench
