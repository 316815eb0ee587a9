#include "torvex_testenv/temp_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace torvex_testenv {

namespace {

// Leaves room under the socket path limit for names such as
// "run/pulse/native" or "keyring/control" below the directory.
constexpr std::size_t max_base_length = 48;

std::filesystem::path temp_base() {
    const char* env = std::getenv("TMPDIR");
    if (env && env[0] == '/' && std::strlen(env) <= max_base_length) return env;
    return "/tmp";
}

std::string safe_label(std::string_view label) {
    std::string out;
    for (char c : label) {
        if (out.size() >= 24) break;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        out.push_back(ok ? c : '_');
    }
    return out.empty() ? std::string("test") : out;
}

}  // namespace

TempDir::TempDir(std::string_view label) {
    std::string templ = (temp_base() / ("torvex-" + safe_label(label) + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
    }
    path_ = templ;
}

TempDir::~TempDir() { remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

std::filesystem::path TempDir::make_dir(const std::filesystem::path& name, unsigned mode) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p);
    if (::chmod(p.c_str(), mode) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + p.string());
    }
    return p;
}

std::filesystem::path TempDir::write_file(const std::filesystem::path& name, std::string_view content) const {
    auto p = path_ / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + p.string());
    return p;
}

void TempDir::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ec;
    // A service may have left a directory without write permission for its
    // owner; give it back so remove_all can empty it.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
    path_.clear();
}

}  // namespace torvex_testenv
