// emuboard --board BOARD.json --trace TRACE.jsonl [--control FIFO] [--state STATE.json]
//          [--shim LIB] -- COMMAND [ARGS...]
//
// Builds the emulated board in a umockdev testbed, runs COMMAND under it in
// the current directory (LD_PRELOAD and UMOCKDEV_DIR set for it), forwards
// SIGINT/SIGTERM/SIGHUP/SIGQUIT, and exits with COMMAND's status (128+signal
// when it was killed). The testbed is removed on every way out.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control.h"
#include "devices.h"
#include "runtime.h"

// childEnvironment walks this to copy the inherited environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace emuboard;

// Set only while a child runs; the signal handler reads it.
volatile sig_atomic_t childPid = 0;

// A signal that arrives while no child runs is dropped. Because this handler replaces the default
// action, emuboard itself is not ended by these signals.
void forwardSignal(int signal) {
    if (childPid > 0) ::kill(childPid, signal);
}

struct Options {
    std::string board, trace, control, state, shim;
    std::vector<std::string> command;
};

// Exits with 2, the same status as a failed board or trace load.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "emuboard: %s\nusage: emuboard --board BOARD.json --trace TRACE.jsonl [--control FIFO] "
                 "[--state STATE.json] [--shim LIB] -- COMMAND [ARGS...]\n",
                 why);
    std::exit(2);
}

Options parseArgs(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
        std::string value = argv[++i];
        if (arg == "--board") options.board = value;
        else if (arg == "--trace") options.trace = value;
        else if (arg == "--control") options.control = value;
        else if (arg == "--state") options.state = value;
        else if (arg == "--shim") options.shim = value;
        else usage(("unknown option " + arg).c_str());
    }
    for (; i < argc; ++i) options.command.push_back(argv[i]);
    if (options.board.empty() || options.trace.empty()) usage("--board and --trace are required");
    if (options.command.empty()) usage("no command given after --");
    // By default the shim is looked for next to the emuboard executable itself.
    if (options.shim.empty()) options.shim = (fs::read_symlink("/proc/self/exe").parent_path() / "libgpio-shim.so").string();
    return options;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Converters are keyed by their address, and chips and cards are indexed by their position in the
// spec. Each line starts with default fields apart from its name.
void buildRuntime(const BoardSpec& spec) {
    for (auto& busSpec : spec.buses) {
        I2cBus bus{busSpec, {}};
        for (auto& conv : busSpec.converters) bus.converters[conv.address] = Ads1115{conv};
        board.buses.push_back(bus);
    }
    for (size_t i = 0; i < spec.chips.size(); ++i) {
        GpioChip chip{spec.chips[i], static_cast<int>(i), {}};
        for (auto& name : spec.chips[i].lines) {
            GpioLine line;
            line.name = name;
            chip.lines.push_back(line);
        }
        board.chips.push_back(chip);
    }
    for (size_t i = 0; i < spec.cards.size(); ++i) {
        RelayCard card;
        card.spec = spec.cards[i];
        card.index = static_cast<int>(i);
        board.cards.push_back(card);
    }
}

bool namesThisProcess(const char* variable) {
    const char* value = std::getenv(variable);
    // True only when the variable holds this process's pid in decimal.
    return value != nullptr && std::to_string(::getpid()) == value;
}

// Started by systemd as a unit's main process, emuboard got the unit's
// notify socket and watchdog (SYSTEMD_EXEC_PID or WATCHDOG_PID name it).
// Handed on, they would make the command report to a socket that takes only
// the main process's messages and skip its keep-alives, as WATCHDOG_PID is
// not its own. Set for the command by whoever started emuboard, they pass.
bool isServiceManagerVariable(const std::string& entry) {
    for (const char* name : {"NOTIFY_SOCKET=", "WATCHDOG_PID=", "WATCHDOG_USEC="})
        if (entry.rfind(name, 0) == 0) return true;
    return false;
}

// LD_PRELOAD puts the shim first, then umockdev's preload, then any inherited list. For example,
// LD_PRELOAD=libfoo.so gives SHIM:libumockdev-preload.so.0:libfoo.so, and an empty inherited value
// adds nothing. Inherited UMOCKDEV_DIR and EMUBOARD_DENIED_NODES are replaced.
std::vector<std::string> childEnvironment(const Options& options, const std::string& root) {
    const bool managerMeantUs = namesThisProcess("SYSTEMD_EXEC_PID") || namesThisProcess("WATCHDOG_PID");
    std::vector<std::string> env;
    std::string preload = options.shim + ":libumockdev-preload.so.0";
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) == 0) {
            if (entry.size() > 11) preload.append(":").append(entry, 11);
            continue;
        }
        if (entry.rfind("UMOCKDEV_DIR=", 0) == 0 || entry.rfind("EMUBOARD_DENIED_NODES=", 0) == 0) continue;
        if (managerMeantUs && isServiceManagerVariable(entry)) continue;
        env.push_back(entry);
    }
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("UMOCKDEV_DIR=" + root);
    std::string denied;
    // The denied nodes are joined with colons, and the variable is left out when there are none.
    for (auto& node : deniedNodes) denied += (denied.empty() ? "" : ":") + node;
    if (!denied.empty()) env.push_back("EMUBOARD_DENIED_NODES=" + denied);
    return env;
}

int runCommand(const Options& options, const std::string& root) {
    std::vector<std::string> env = childEnvironment(options, root);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Copied because argv needs mutable char pointers.
    std::vector<std::string> command = options.command;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);

    sigset_t forwarded, previous;
    sigemptyset(&forwarded);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&forwarded, s);
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    // Block until the child's pid is known, so no signal is lost in between.
    sigprocmask(SIG_BLOCK, &forwarded, &previous);
    // Handlers are installed while the signals are blocked, so none runs before childPid is set.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &action, nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with an empty mask instead of inheriting the blocked signals.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // posix_spawnp searches PATH for the command. A failure returns 127, the same code shells use
    // for a command that cannot run.
    int error = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        std::fprintf(stderr, "emuboard: cannot start %s: %s\n", argv[0], std::strerror(error));
        return 127;
    }
    childPid = pid;
    traceEvent("start", boost::json::object{{"pid", pid}, {"command", command[0]}});
    // Signals left pending while blocked are delivered here and forwarded to the now-known child.
    sigprocmask(SIG_SETMASK, &previous, nullptr);

    int status = 0;
    // A forwarded signal interrupts waitpid with EINTR, so the wait is retried until the child is
    // reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    childPid = 0;
    // A normal exit gives its status, a death by signal gives 128 plus the signal (SIGTERM, 15,
    // gives 143), and anything else gives 1.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
    boost::json::object end{{"status", code}};
    if (WIFSIGNALED(status)) end["signal"] = WTERMSIG(status);
    traceEvent("exit", end);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parseArgs(argc, argv);
    BoardSpec spec;
    try {
        // A board or trace failure ends with 2 before any testbed exists.
        spec = parseBoard(readFile(options.board));
        openTrace(options.trace);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "emuboard: %s\n", e.what());
        return 2;
    }
    buildRuntime(spec);
    board.statePath = options.state;

    UMockdevTestbed* testbed = umockdev_testbed_new();
    gchar* rootDir = umockdev_testbed_get_root_dir(testbed);
    std::string root = rootDir;
    g_free(rootDir);

    int code = 2;
    // Character-device nodes exist only for the chardev interface, while gpiochip class entries
    // are added for either interface.
    bool sysfs = spec.gpioInterface == "sysfs";
    try {
        addI2cBuses(testbed);
        if (!sysfs) addGpioChardevs(testbed);
        addGpioSysfsClass(testbed);
        if (sysfs) startGpioSysfs(testbed);
        addRelayCards(testbed);
        if (!options.control.empty()) startControl(options.control);
        {
            std::lock_guard lock(boardMutex);
            // The state file is written once, under the lock, before the command starts.
            writeState();
        }
        code = runCommand(options, root);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "emuboard: %s\n", e.what());
    }
    // Cleanup runs after a normal run and after a thrown setup error alike; an error leaves the
    // exit code at 2.
    stopControl();
    stopGpioSysfs();
    releaseRelayCards();
    g_object_unref(testbed);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (!options.control.empty()) fs::remove(options.control, ignored);
    closeTrace();
    // Leave without exit handlers: GLib's and umockdev's one-time allocations
    // are no leaks worth a failed status under LeakSanitizer.
    std::fflush(nullptr);
    ::_exit(code);
}
