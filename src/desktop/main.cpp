// The program's entry. Without --headless it loads the window's module (desktop/shell, built as
// libcorvane_shell.so beside the program) and runs the window, which starts the node and shows its
// page; a headless node never loads GTK and WebKit. With --headless it finds the data folder, starts logging, opens the
// engine state of the current account folder, binds the node's listener, says on standard output
// where it listens (and which port it took when the saved one was busy) and serves until SIGINT or
// SIGTERM. With --account-service it runs the account service alone, in a folder and on a port of
// its own, for a server all of a person's computers reach. --help and --version print and exit
// before any of that.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include <spdlog/spdlog.h>

#include "core/assembly/state_assembly.hpp"
#include "core/common/env_settings.hpp"
#include "core/common/modules.hpp"
#include "core/common/process_limits.hpp"
#include "core/documents/pdf.hpp"
#include "core/state/state.hpp"
#include "core/config/config_file.hpp"
#include "core/config/logfile.hpp"
#include "core/config/paths.hpp"
#include "server/account_service_host.hpp"
#include "server/api/records/node_answers.hpp"
#include "server/node.hpp"

namespace {

struct Options {
    bool headless = false;
    bool help = false;
    bool version = false;
    // --account-service, with its --data, --bind and --port.
    bool account_service = false;
    std::optional<std::filesystem::path> service_dir;
    std::string service_bind = "0.0.0.0";
    uint16_t service_port = 7790;
    std::string bad;  // the first argument that does not read
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--headless") == 0) o.headless = true;
        else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) o.help = true;
        else if (std::strcmp(argv[i], "--version") == 0) o.version = true;
        else if (std::strcmp(argv[i], "--account-service") == 0) o.account_service = true;
        else if (std::strcmp(argv[i], "--data") == 0 && has_value) o.service_dir = std::filesystem::path(argv[++i]);
        else if (std::strcmp(argv[i], "--bind") == 0 && has_value) o.service_bind = argv[++i];
        else if (std::strcmp(argv[i], "--port") == 0 && has_value) {
            char* end = nullptr;
            const long port = std::strtol(argv[++i], &end, 10);
            if (!end || *end || port < 0 || port > 65535) o.bad = argv[i];
            else o.service_port = static_cast<uint16_t>(port);
        }
    }
    return o;
}

constexpr const char* kHelp =
    "Usage: corvane [--headless]\n"
    "\n"
    "Runs your own team of AI agents on this computer: the node with its HTTP API and web page, and\n"
    "the desktop window that shows the page.\n"
    "\n"
    "  --headless   run the node alone, without the window (for a computer without a display)\n"
    "  --account-service [--data DIR] [--bind ADDRESS] [--port PORT]\n"
    "               run only the account service, for a server that all your computers reach at\n"
    "               http://<server>:<port> (defaults: DIR is MG_DATA_DIR/account-service, else\n"
    "               ~/.local/share/corvane-account-service; 0.0.0.0; port 7790)\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "The data folder is MG_DATA_DIR when it is set. The node listens on the address and port of the\n"
    "account's settings, and keeps the account service of its own computers under /account/.\n";

pthread_t stop_signal_taker;

void hand_on_stop_signal(int signal) { pthread_kill(stop_signal_taker, signal); }

// Threads that libraries of the desktop window start before main (the web view's script engine
// starts one) do not have the stop signals blocked, and the process ends at once when one lands
// there. A handler hands such a signal on to `taker`, which has them blocked and waits for them.
void hand_stop_signals_to(pthread_t taker) {
    stop_signal_taker = taker;
    struct sigaction action {};
    action.sa_handler = hand_on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The account service's own folder when it runs alone.
std::filesystem::path account_service_folder(const Options& options) {
    if (options.service_dir) return *options.service_dir;
    const corvane::PathsEnv env = corvane::PathsEnv::from_process();
    if (env.mg_data_dir && !env.mg_data_dir->empty())
        return corvane::hosted_account_service_dir(std::filesystem::path(*env.mg_data_dir));
    if (env.xdg_data_home && std::filesystem::path(*env.xdg_data_home).is_absolute())
        return std::filesystem::path(*env.xdg_data_home) / "corvane-account-service";
    return env.home.value_or(std::filesystem::path(".")) / ".local" / "share" / "corvane-account-service";
}

// The account service alone, until SIGINT or SIGTERM; it logs to standard output.
int run_account_service(const Options& options, const sigset_t& stop_signals) {
    corvane::init_logging(std::nullopt);
    int code = 0;
    try {
        const std::filesystem::path dir = account_service_folder(options);
        corvane::AccountServiceServer server(dir, options.service_bind, options.service_port, {},
                                             corvane::io_thread_count());
        spdlog::info("Corvane account service listening on http://{}:{}/account/  (data: {})", options.service_bind,
                     server.port(), dir.string());
        int signal = 0;
        while (sigwait(&stop_signals, &signal) != 0) {
        }
        spdlog::info("stopping on signal {}", signal);
        server.stop();
    } catch (const std::exception& e) {
        spdlog::error("The account service failed to start: {}", e.what());
        code = 1;
    }
    spdlog::shutdown();
    return code;
}

// The headless node's word to the person who started it, on standard output and at once: where it
// listens, after the port it took in place of the saved one when that was busy.
void say_where_listening(const std::string& address, uint16_t port, uint16_t saved_port) {
    if (saved_port != 0 && port != saved_port)
        std::printf("Port %u was busy, so Corvane took port %u instead.\n", static_cast<unsigned>(saved_port),
                    static_cast<unsigned>(port));
    const bool v6 = address.find(':') != std::string::npos;
    std::printf("Corvane is listening on http://%s%s%s:%u\n", v6 ? "[" : "", address.c_str(), v6 ? "]" : "",
                static_cast<unsigned>(port));
    std::fflush(stdout);
}

// Loads the window's module from the program's own folder and runs the window.
int run_window() {
    using Run = int (*)();
    Run run = nullptr;
    try {
        run = reinterpret_cast<Run>(corvane::module_symbol("libcorvane_shell.so", "corvane_run_desktop_app", "The window"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Corvane failed to start: %s\n", e.what());
        return 1;
    }
    // The module stays loaded until the process ends: its GTK objects may outlive the call.
    return run();
}

}  // namespace

int main(int argc, char** argv) {
    // The hidden mode in which the program reads one PDF's text for its own node.
    if (argc >= 2 && argv[1] == corvane::kPdfExtractorFlag) return corvane::run_pdf_extractor_mode();

    // Asked what the program is: answered before anything starts (no window, no data folder, no log).
    const Options options = parse_options(argc, argv);
    if (options.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("corvane %s\n", corvane::NodeInfo{}.version.c_str());
        return 0;
    }
    if (!options.bad.empty()) {
        std::fprintf(stderr, "Corvane: %s is not a port\n", options.bad.c_str());
        return 2;
    }
    if (!options.headless && !options.account_service) return run_window();

    // SIGINT and SIGTERM are taken by the main thread alone (sigwait below); every thread made from
    // here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    hand_stop_signals_to(pthread_self());
    if (options.account_service) return run_account_service(options, stop_signals);

    corvane::AppPaths paths;
    try {
        paths = corvane::resolve_data_folder();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Corvane failed to start: %s\n", e.what());
        return 1;
    }
    corvane::init_logging(corvane::open_log_file(paths));
    if (!corvane::env_text("MG_DATA_DIR")) corvane::trash_old_app_folder();

    int code = 0;
    try {
        auto engine = corvane::load_engine(paths);
        unsigned threads = corvane::io_thread_count();
        const corvane::ServerConfig server = corvane::effective_server_config(*engine->config.read_blocking());
        corvane::NodeProcess node(std::move(engine), server.bind, server.port, corvane::NodeOptions{}, threads);
        say_where_listening(node.context()->listen_address, node.port(), server.port);

        int signal = 0;
        while (sigwait(&stop_signals, &signal) != 0) {
        }
        spdlog::info("stopping on signal {}", signal);
        node.stop();
    } catch (const std::exception& e) {
        spdlog::error("Corvane failed to start: {}", e.what());
        code = 1;
    }
    spdlog::shutdown();
    return code;
}
