/*
 * Builds a tar archive of one regular file in memory with libarchive. The name and mode are
 * checked first; then the writer goes through the order libarchive needs: format and filter, open,
 * header, data, close. The archive bytes arrive in the result string through a write callback, so
 * the string is complete only once the close has succeeded.
 */
#include "torvex_engine/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include <fmt/format.h>

namespace torvex_engine {

namespace {

using torvex_base::Error;

Error archive_error(archive* a, std::string_view what) {
    const char* text = archive_error_string(a);
    return Error(fmt::format("cannot build tar archive: {}: {}", what, text ? text : "unknown error"));
}

// Walks the components between slashes. For "etc/" the second round starts at the end of the name
// and finds an empty part, so a trailing slash is refused just like "a//b".
bool valid_member_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// libarchive's write callback, with the output string as its client data. Returning the full
// length tells libarchive that the whole buffer was taken.
la_ssize_t append(archive*, void* out, const void* buffer, size_t length) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

torvex_base::Result<std::string> make_tar(const TarMember& member) {
    if (!valid_member_name(member.name))
        return torvex_base::unexpected(Error(fmt::format("cannot build tar archive: invalid member name \"{}\"", member.name)));
    if (member.mode > 07777)
        return torvex_base::unexpected(Error(fmt::format("cannot build tar archive: invalid mode {:o}", member.mode)));

    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    if (!a || !entry) return torvex_base::unexpected(Error("cannot build tar archive: out of memory"));

    std::string out;
    // pax restricted: plain ustar unless a name or value needs an extension.
    if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK) return torvex_base::unexpected(archive_error(a.get(), "format"));
    if (archive_write_add_filter_none(a.get()) != ARCHIVE_OK) return torvex_base::unexpected(archive_error(a.get(), "filter"));
    // Otherwise libarchive would fill the last block up to its full block size, 10240 bytes by
    // default, even for a tiny file.
    if (archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK)
        return torvex_base::unexpected(archive_error(a.get(), "block size"));
    if (archive_write_open2(a.get(), &out, nullptr, &append, nullptr, nullptr) != ARCHIVE_OK)
        return torvex_base::unexpected(archive_error(a.get(), "open"));

    archive_entry_set_pathname(entry.get(), member.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), member.mode);
    archive_entry_set_uid(entry.get(), member.uid);
    archive_entry_set_gid(entry.get(), member.gid);
    archive_entry_set_mtime(entry.get(), member.mtime, 0);
    // The tar header stores the size ahead of the data, so it must be set before the header is
    // written and must match the bytes that follow.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.content.size()));

    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return torvex_base::unexpected(archive_error(a.get(), "header"));
    if (!member.content.empty()) {
        la_ssize_t written = archive_write_data(a.get(), member.content.data(), member.content.size());
        // A short write counts as a failure too, since the header has already promised the full
        // size.
        if (written < 0 || static_cast<std::size_t>(written) != member.content.size())
            return torvex_base::unexpected(archive_error(a.get(), "data"));
    }
    // Closing writes the end-of-archive blocks and flushes what libarchive still buffers; before
    // it, the string may lack its tail.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return torvex_base::unexpected(archive_error(a.get(), "close"));
    return out;
}

}  // namespace torvex_engine
