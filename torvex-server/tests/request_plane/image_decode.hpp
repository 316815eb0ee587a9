/*
 * Takes encoded images apart so that tests can compare what is in them with what was asked for.
 * decode_jpeg sets up a libjpeg error handler and leaves the decoding to run_decode; a fatal
 * libjpeg error jumps back out of the library and becomes an empty optional. expected_luma_table
 * computes what luma_table should hold for a given quality. png_chunks walks the file by chunk
 * lengths alone, without inflating data or checking CRCs.
 */
#pragma once
// Test-side readers of the host's still images: a JPEG decoded with libjpeg
// (pixels, luminance quantisation table, luma sampling), a PNG's chunk list.

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace torvex_test {

struct DecodedJpeg {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
    std::vector<unsigned> luma_table;  // 64 entries, natural order
    int luma_h_samp = 0;
    int luma_v_samp = 0;
};

namespace detail {
struct JpegTestErr {
    // Must stay the first member: libjpeg passes back a pointer to `mgr`, and jpeg_test_exit casts
    // it to the whole struct.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
inline void jpeg_test_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegTestErr*>(c->err)->jump, 1); }
inline bool run_decode(jpeg_decompress_struct* c, detail::JpegTestErr* err, const std::vector<std::uint8_t>& bytes,
                       DecodedJpeg* out) {
    // Every object with a destructor belongs to decode_jpeg, so the jump back to here skips none.
    // libjpeg's fatal error handler must not return, hence the jump.
    if (setjmp(err->jump)) {
        jpeg_destroy_decompress(c);
        return false;
    }
    jpeg_create_decompress(c);
    jpeg_mem_src(c, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(c, TRUE);
    // Set after the header is read, which fills in the default, and before decoding starts, which
    // uses it.
    c->out_color_space = JCS_RGB;
    out->luma_h_samp = c->comp_info[0].h_samp_factor;
    out->luma_v_samp = c->comp_info[0].v_samp_factor;
    if (c->quant_tbl_ptrs[0])
        for (int i = 0; i < 64; ++i) out->luma_table.push_back(c->quant_tbl_ptrs[0]->quantval[i]);
    jpeg_start_decompress(c);
    out->width = c->output_width;
    out->height = c->output_height;
    out->rgb.resize(std::size_t{out->width} * out->height * 3);
    while (c->output_scanline < c->output_height) {
        JSAMPROW row = out->rgb.data() + std::size_t{c->output_scanline} * out->width * 3;
        jpeg_read_scanlines(c, &row, 1);
    }
    jpeg_finish_decompress(c);
    jpeg_destroy_decompress(c);
    return true;
}
}  // namespace detail

inline std::optional<DecodedJpeg> decode_jpeg(const std::vector<std::uint8_t>& bytes) {
    DecodedJpeg out;
    detail::JpegTestErr err{};
    jpeg_decompress_struct c{};
    c.err = jpeg_std_error(&err.mgr);
    // Replaces the handler jpeg_std_error installs, which would end the whole test process.
    err.mgr.error_exit = detail::jpeg_test_exit;
    if (!detail::run_decode(&c, &err, bytes, &out)) return std::nullopt;
    return out;
}

// The luminance table of ITU-T T.81 Annex K scaled for quality q by the IJG rule.
inline std::vector<unsigned> expected_luma_table(int q) {
    static constexpr unsigned kBase[64] = {
        16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
    };
    // Integer arithmetic throughout: q 85 gives scale 30, and the first entry becomes (16 * 30 +
    // 50) / 100 = 5. q must not be 0.
    const long scale = q < 50 ? 5000 / q : 200 - 2 * q;
    std::vector<unsigned> out;
    for (unsigned b : kBase) {
        long v = (static_cast<long>(b) * scale + 50) / 100;
        if (v < 1) v = 1;
        if (v > 255) v = 255;
        out.push_back(static_cast<unsigned>(v));
    }
    return out;
}

// The chunk types of a PNG file in order, and the IHDR fields.
struct PngChunks {
    std::vector<std::string> types;
    int bit_depth = -1, colour_type = -1, compression = -1, filter = -1, interlace = -1;
};

inline std::optional<PngChunks> png_chunks(const std::vector<std::uint8_t>& f) {
    static constexpr std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (f.size() < 8 || !std::equal(kSig, kSig + 8, f.begin())) return std::nullopt;
    PngChunks out;
    std::size_t at = 8;
    // 12 bytes surround a chunk's data: length, type and CRC, four each.
    while (at + 12 <= f.size()) {
        const std::uint32_t len = (std::uint32_t{f[at]} << 24) | (std::uint32_t{f[at + 1]} << 16) |
                                  (std::uint32_t{f[at + 2]} << 8) | f[at + 3];
        std::string type(reinterpret_cast<const char*>(&f[at + 4]), 4);
        if (at + 12 + len > f.size()) return std::nullopt;
        if (type == "IHDR" && len == 13) {
            // Chunk data starts at `at + 8`; IHDR's width and height fill its first 8 bytes.
            out.bit_depth = f[at + 16];
            out.colour_type = f[at + 17];
            out.compression = f[at + 18];
            out.filter = f[at + 19];
            out.interlace = f[at + 20];
        }
        out.types.push_back(type);
        at += 12 + len;
    }
    // Fewer than 12 bytes are left over, so the file does not end at a chunk.
    if (at != f.size()) return std::nullopt;
    return out;
}

}  // namespace torvex_test
