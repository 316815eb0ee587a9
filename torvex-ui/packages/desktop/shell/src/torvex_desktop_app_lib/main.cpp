// torvex-desktop: the desktop agent's one process.
#include "torvex_base/panic.hpp"
#include "torvex_desktop_app_lib/gtk_shell.hpp"

int main(int argc, char** argv) {
    torvex_base::install_panic_hook();
    return torvex_desktop_app_lib::run_desktop(argc, argv);
}
