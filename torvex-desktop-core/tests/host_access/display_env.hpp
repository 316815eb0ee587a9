/*
 * Swaps three process-wide environment variables on construction and replays their recorded values
 * on destruction, so nested instances must end in reverse order of creation.
 */
#pragma once
// The display session variables as a test sets them, put back afterwards.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace host_access_test {

class DisplayEnv {
public:
    // Unset for a value of nothing.
    DisplayEnv(std::optional<std::string> display, std::optional<std::string> wayland = std::nullopt,
               std::optional<std::string> session_type = std::nullopt) {
        set("DISPLAY", display);
        set("WAYLAND_DISPLAY", wayland);
        set("XDG_SESSION_TYPE", session_type);
    }
    // Goes newest first, so a name recorded twice would end at its oldest value.
    ~DisplayEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }
    // A copy would replay the same records again at its own end.
    DisplayEnv(const DisplayEnv&) = delete;
    DisplayEnv& operator=(const DisplayEnv&) = delete;

private:
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        // Copies the text before the change below, which may invalidate the pointer from getenv.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // An empty optional records a variable that was absent, as distinct from one set to an empty
    // string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace host_access_test
