// The application's life: start-up on the main thread, the single instance
// over the session bus, SIGTERM/SIGINT, exit and the restart after an update.
#include "torvex_desktop_app_lib/gtk_shell.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "torvex_base/log.hpp"
#include "torvex_base/panic.hpp"
#include "torvex_desktop_app_lib/gtk_app.hpp"
#include "torvex_desktop_app_lib/logging.hpp"
#include "torvex_desktop_app_lib/setup.hpp"
#include "torvex_desktop_app_lib/tray.hpp"
#include "torvex_desktop_app_lib/updater.hpp"

namespace torvex_desktop_app_lib {

namespace gtk_shell {

namespace log = torvex_base::log;

void on_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkApp::exit(int code) {
    on_main([self = shared_from_this(), code] {
        self->exit_code_ = code;
        g_application_quit(G_APPLICATION(self->gtk_app_));
    });
}

void GtkApp::restart() {
    on_main([self = shared_from_this()] {
        self->restart_ = true;
        self->exit_code_ = 0;
        g_application_quit(G_APPLICATION(self->gtk_app_));
    });
}

void GtkApp::on_second_instance(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == kAutostartArgument) return;
    show_main_window();
}

void GtkApp::first_start(const std::vector<std::string>& args) {
    started_ = true;
    create_windows();
    build_tray();
#ifdef TORVEX_DESKTOP_TEST_HOOK_BUILD
    if (std::getenv("TORVEX_DESKTOP_TEST_HOOK")) install_test_hook();
#endif
    SetupOptions options;
    options.identifier = context_.config.identifier;
    options.args = args;
    options.appimage = std::getenv("APPIMAGE") != nullptr;
    options.updater.endpoint = std::string(ctx::kUpdaterEndpoint);
#ifdef TORVEX_DESKTOP_TEST_HOOK_BUILD
    // The shell's own tests keep the update checks on loopback.
    if (std::getenv("TORVEX_DESKTOP_TEST_HOOK")) {
        const char* endpoint = std::getenv("TORVEX_DESKTOP_TEST_UPDATER");
        options.updater.endpoint = endpoint ? endpoint : "https://127.0.0.1:9/client/updater/{{target}}/latest.json";
    }
#endif
    options.updater.endpoint = configured_update_endpoint(options.updater.endpoint);
    options.updater.public_key = ctx::updater_public_key();
    options.updater.current_version = context_.config.version;
    if (const char* appimage = std::getenv("APPIMAGE")) options.updater.installed_program = appimage;
    auto done = setup(shared_from_this(), std::move(options));
    if (!done) {
        log::error("panic", "Failed to setup app: " + done.error());
        log::flush_all();
        std::abort();
    }
}

// SIGTERM (what a desktop session sends its programs at logout) and SIGINT
// end the application as the tray's Quit does: the daemon's final presence
// and the session events' last flush happen within the quit's bound.
void GtkApp::install_signal_handlers() {
    for (int sig : {SIGTERM, SIGINT}) {
        g_unix_signal_add(
            sig,
            +[](gpointer data) -> gboolean {
                auto* app = static_cast<GtkApp*>(data);
                log::info(kAppLogTarget, "asked to stop by a signal; quitting");
                if (app->started_)
                    quit_application(app->shared_from_this());
                else
                    g_application_quit(G_APPLICATION(app->gtk_app_));
                return G_SOURCE_CONTINUE;
            },
            this);
    }
}

int GtkApp::run(int argc, char** argv, const std::function<bool()>& before_loop) {
    gtk_app_ = gtk_application_new(context_.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(gtk_app_, "command-line", G_CALLBACK(+[](GApplication* a, GApplicationCommandLine* line, gpointer self) {
                         auto* app = static_cast<GtkApp*>(self);
                         gchar** argv = g_application_command_line_get_arguments(line, nullptr);
                         std::vector<std::string> args;
                         for (gchar** p = argv; p && *p; ++p) args.emplace_back(*p);
                         g_strfreev(argv);
                         if (!app->started_) {
                             // The windows keep the application alive; so does this.
                             g_application_hold(a);
                             app->first_start(args);
                         } else {
                             app->on_second_instance(args);
                         }
                         return 0;
                     }),
                     this);
    GError* error = nullptr;
    // Without a usable session bus every start runs an application of its own.
    if (!g_application_register(G_APPLICATION(gtk_app_), nullptr, &error)) g_clear_error(&error);
    if (g_application_get_is_registered(G_APPLICATION(gtk_app_)) && g_application_get_is_remote(G_APPLICATION(gtk_app_)))
        return g_application_run(G_APPLICATION(gtk_app_), argc, argv);
    if (!before_loop()) return 1;
    install_signal_handlers();
    int status = g_application_run(G_APPLICATION(gtk_app_), argc, argv);
    if (started_) {
        g_application_release(G_APPLICATION(gtk_app_));
        status = exit_code_;
    }
    return status;
}

}  // namespace gtk_shell

namespace {

namespace log = torvex_base::log;
namespace ctx = torvex_desktop_app;

// The context is built on a thread of its own with an 8 MiB stack: its
// tables are large values.
ctx::AppContext build_context_on_own_thread() {
    struct Job {
        std::optional<ctx::AppContext> context;
        bool failed = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int started = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            try {
                job->context.emplace(ctx::build_context(ctx::embedded_assets()));
            } catch (...) {
                job->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (started != 0) torvex_base::panic("the thread that builds the application context could not be started");
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        std::fputs("the generated application context panicked while it was created\n", stderr);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

}  // namespace

int run_desktop(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // Taken now: once an update has replaced the program file, the running
    // one's path reads as deleted.
    const auto program = autostart_program_path();
    auto context = build_context_on_own_thread();
    context.assets.setup();

    auto dir = log_directory(context.config.identifier);
    if (!dir) {
        std::fprintf(stderr, "the desktop application could not be run: %s\n", dir.error().c_str());
        return 1;
    }
    // The log folder lies in the application data directory, which is made
    // the owner's alone before the log folder is made inside it.
    if (auto data = app_data_directory(context.config.identifier))
        (void)make_data_directory_owner_only(*data);
    LoggingOptions logging;
    logging.directory = *dir;
    logging.product_name = context.config.product_name;
    logging.bwe_debug = std::getenv("TORVEX_BWE_DEBUG") != nullptr;

    torvex_base::rt::Runtime runtime;
    runtime.start();
    auto app = std::make_shared<gtk_shell::GtkApp>(std::move(context), args, runtime, *dir);
    int status = app->run(argc, argv, [&] {
        if (auto r = install_logging(logging); !r) {
            std::fprintf(stderr, "the desktop application could not be run: %s\n", r.error().c_str());
            return false;
        }
        return true;
    });
    bool restart = app->restart_requested();
    runtime.stop();
    runtime.join();
    log::flush_all();
    if (restart) {
        // The installed release replaced the program file; start it with the
        // same arguments.
        std::vector<char*> exec_args;
        for (auto& a : args) exec_args.push_back(a.data());
        exec_args.push_back(nullptr);
        ::execv(program.c_str(), exec_args.data());
        std::fprintf(stderr, "the restart after the update failed: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}

}  // namespace torvex_desktop_app_lib
