#pragma once
// A fresh directory for one test, removed with everything in it when the
// owner goes out of scope (also when an assertion fails and the test returns
// early, or an exception unwinds it).

#include <filesystem>
#include <string_view>

namespace torvex_testenv {

class TempDir {
public:
    // Creates `<base>/torvex-<label>-XXXXXX`, mode 0700. The base is $TMPDIR
    // when set and short, else /tmp: Unix socket paths made inside must stay
    // under the 108-byte limit. `label` is cut to a few safe characters.
    explicit TempDir(std::string_view label = "test");
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;

    const std::filesystem::path& path() const { return path_; }
    // path() / name, without creating anything.
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
    // Creates (with parents) the subdirectory `name` with `mode` and returns it.
    std::filesystem::path make_dir(const std::filesystem::path& name, unsigned mode = 0700) const;
    // Writes `content` to path() / name (replacing it) and returns the path.
    std::filesystem::path write_file(const std::filesystem::path& name, std::string_view content) const;

private:
    void remove() noexcept;
    std::filesystem::path path_;
};

}  // namespace torvex_testenv
