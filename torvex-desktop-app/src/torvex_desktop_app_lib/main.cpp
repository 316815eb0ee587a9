// torvex-desktop: the desktop agent's one process.
#include "torvex_base/http.hpp"
#include "torvex_base/panic.hpp"
#include "torvex_desktop_app_lib/gtk_shell.hpp"

int main(int argc, char** argv) {
    torvex_base::install_panic_hook();
    // Every TLS connection of the process offers the built-in provider's
    // suites and groups; a default installed before is kept.
    (void)torvex_base::http::install_default_tls_provider();
    return torvex_desktop_app_lib::run_desktop(argc, argv);
}
