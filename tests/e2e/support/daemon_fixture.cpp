/*
 * Runs relaisd under the emuboard board emulator in a per-run scratch directory, and reads back
 * what the run leaves on disk. A DaemonRun is constructed first, which creates scratch/work and
 * scratch/tmp. start then writes config.json with ${PORT} replaced by a fresh port, optional
 * version.json, index.html and certificate, and board.json, before spawning emuboard with relaisd
 * behind "--". The queries poll the stdout, stderr, trace.jsonl and state.json files that emuboard
 * and the daemon fill. Destruction stops the whole process group and deletes the scratch tree.
 */
#include "daemon_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "free_port.h"

namespace relaisd::e2e {

namespace fs = std::filesystem;
namespace json = boost::json;

#ifndef RELAISD_E2E_RELAISD
// Fallbacks when the build defines no paths. Names without a slash are looked up through PATH by
// execvpe; the index path is relative to the test's working directory.
#define RELAISD_E2E_RELAISD "relaisd"
#define RELAISD_E2E_EMUBOARD "emuboard"
#define RELAISD_E2E_GPIO_SHIM "libgpio-shim.so"
#define RELAISD_E2E_INDEX_HTML "web/static/index.html"
#endif

namespace {

// RELAISD_E2E_BUILD_DIR names another build of the daemon, the board and the
// shim (the armhf one), run through RELAISD_E2E_EMULATOR (qemu-arm-static):
// the same suite then tests the binary that ships.
fs::path otherBuild(const char* inside) {
    // An empty path tells each caller to fall back to its compiled-in default.
    const char* dir = std::getenv("RELAISD_E2E_BUILD_DIR");
    if (dir == nullptr || *dir == '\0') return {};
    return fs::path(dir) / inside;
}

// Either empty or a single emulator command. start puts it before both emuboard and relaisd.
std::vector<std::string> emulatorPrefix() {
    const char* emulator = std::getenv("RELAISD_E2E_EMULATOR");
    if (emulator == nullptr || *emulator == '\0') return {};
    return {emulator};
}

}  // namespace

fs::path relaisdBinary() {
    fs::path other = otherBuild("src/relaisd");
    return other.empty() ? fs::path(RELAISD_E2E_RELAISD) : other;
}
fs::path emuboardBinary() {
    fs::path other = otherBuild("tools/emuboard/emuboard");
    return other.empty() ? fs::path(RELAISD_E2E_EMUBOARD) : other;
}
fs::path gpioShimLibrary() {
    fs::path other = otherBuild("tools/emuboard/libgpio-shim.so");
    return other.empty() ? fs::path(RELAISD_E2E_GPIO_SHIM) : other;
}
// Unlike the binaries, the index template is never taken from RELAISD_E2E_BUILD_DIR.
fs::path indexTemplate() { return RELAISD_E2E_INDEX_HTML; }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Collects the data lines of "event: <type>" blocks in a server-sent-events body, in order. For
// example "event: a\ndata: 1\n\n" with type "a" gives {"1"}.
std::vector<std::string> eventsOfType(const std::string& body, const std::string& type) {
    std::vector<std::string> out;
    const std::string head = "event: " + type + "\ndata: ";
    // The search resumes one past each hit, so matches that start inside earlier text are still
    // considered.
    for (auto at = body.find(head); at != std::string::npos; at = body.find(head, at + 1)) {
        // Skips hits that do not begin a line, such as the same text inside "xevent: ...".
        if (at > 0 && body[at - 1] != '\n') continue;
        const auto start = at + head.size();
        // Takes the text up to the next newline. With no newline left, npos minus start makes
        // substr take the rest of the body.
        out.push_back(body.substr(start, body.find('\n', start) - start));
    }
    return out;
}

namespace {

void writeFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Follows the shell's convention for signals, so SIGKILL (9) gives 137. A status that is neither
// an exit nor a signal gives -1.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

// Compares against "NAME=", so PATH does not match an entry such as PATHX. Only the first matching
// entry is replaced; without one the pair is appended.
void setEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    for (auto& entry : env)
        if (entry.compare(0, name.size() + 1, name + "=") == 0) {
            entry = name + "=" + value;
            return;
        }
    env.push_back(name + "=" + value);
}

std::string getEnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// fork + exec with stdin from /dev/null and stdout/stderr into files; the
// child leads a new process group so everything it starts can be killed.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
            const fs::path& outFile, const fs::path& errFile) {
    // The argument and environment arrays and the path strings are built before fork. Between fork
    // and exec the child then only makes system calls on data that already exists.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string cwdText = cwd.string(), outText = outFile.string(), errText = errFile.string();

    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Any setup failure exits with 127, the same status as a failed exec, and decodeStatus passes
    // it through.
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwdText.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
}

}  // namespace

// One I2C bus, number 1, carrying ADS1115 converters at addresses 72 and 73, matching
// ads1115_address_1 and _2 in defaultConfig. It also holds one chardev GPIO chip and one USB relay
// card with no fault.
json::object defaultBoard() {
    json::array lines;
    lines.emplace_back("ID_SDA");
    lines.emplace_back("ID_SCL");
    for (int n = 2; n <= 27; ++n) lines.emplace_back("GPIO" + std::to_string(n));
    while (lines.size() < 54) lines.emplace_back("");
    return json::object{
        {"i2c_buses",
         json::array{json::object{
             {"number", 1},
             {"ads1115", json::array{json::object{{"address", 72},
                                                  {"inputs", json::array{json::object{{"volts", 1.0}},
                                                                         json::object{{"volts", 2.0}},
                                                                         json::object{{"volts", 3.0}},
                                                                         json::object{{"volts", 0.5}}}}},
                                     json::object{{"address", 73},
                                                  {"inputs", json::array{json::object{{"volts", 1.25}}}}}}}}}},
        {"gpio_chips", json::array{json::object{{"name", "gpiochip0"},
                                                {"label", "pinctrl-bcm2835"},
                                                {"base", 0},
                                                {"lines", lines}}}},
        {"gpio_interface", "chardev"},
        {"usb_relay_cards", json::array{json::object{{"fault", nullptr}}}},
    };
}

// Eight relays with ids 1 to 8; only id 1 carries a gpio. web_port holds the ${PORT} placeholder
// that start replaces with the chosen port.
json::object defaultConfig() {
    json::array relais;
    relais.emplace_back(json::object{{"id", 1}, {"name", "Hauptschalter"}, {"gpio", "GPIO17"}});
    const char* names[] = {"Batterie", "Solar", "Last", "Pumpe", "Licht", "Heizung"};
    // names[id - 2] maps id 2 to "Batterie" through id 7 to "Heizung".
    for (int id = 2; id <= 7; ++id) relais.emplace_back(json::object{{"id", id}, {"name", names[id - 2]}});
    relais.emplace_back(json::object{{"id", 8}, {"name", "Reserve"}});
    return json::object{
        {"web_port", ":${PORT}"},
        {"ssl_cert", "cert.pem"},
        {"ssl_key", "key.pem"},
        {"i2c_bus", "1"},
        {"ads1115_address_1", 72},
        {"ads1115_address_2", 73},
        {"name_adc1_ch0", "Batterie"},
        {"factor_adc1_ch0", 1.0},
        {"name_adc1_ch1", "Solar"},
        {"factor_adc1_ch1", 1.0},
        {"name_adc1_ch2", "Last"},
        {"factor_adc1_ch2", 1.0},
        {"name_adc1_ch3", "Netz"},
        {"factor_adc1_ch3", 1.0},
        {"name_adc2_ch0", "Generator"},
        {"factor_adc2_ch0", 10.0},
        {"relais_pins", relais},
    };
}

// The directory name comes from mkdtemp under the system temp directory. Failure throws, so a test
// never runs without its scratch tree.
DaemonRun::DaemonRun() {
    fs::path base = fs::temp_directory_path();
    std::string pattern = (base / "relaisd-e2e-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    scratch_ = pattern;
    workDir_ = scratch_ / "work";
    fs::create_directories(workDir_);
    fs::create_directories(scratch_ / "tmp");
}

DaemonRun::~DaemonRun() { cleanup(); }

// A daemon not yet reaped first gets SIGTERM sent to emuboard alone and up to 3 s to exit. After
// that the whole group is killed and reaped. The final group kill reaches any children left behind
// even after a clean exit. Setting pid_ to -1 makes a later call skip all signalling.
void DaemonRun::cleanup() {
    if (pid_ > 0) {
        if (!status_) {
            // Ask emuboard to stop the daemon and remove its testbed; then force.
            ::kill(pid_, SIGTERM);
            // waitForExit goes through exited(), which reaps the child and sets status_ on
            // success.
            if (!waitForExit(3s)) {
                ::kill(-pid_, SIGKILL);
                int status = 0;
                ::waitpid(pid_, &status, 0);
                status_ = decodeStatus(status);
            }
        }
        ::kill(-pid_, SIGKILL);  // anything left in the group
        pid_ = -1;
    }
    std::error_code ignored;
    if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
}

std::string DaemonRun::url(std::string_view path) const {
    return "https://localhost:" + std::to_string(port_) + std::string(path);
}

// The order matters: every file must be in place before the spawn, because emuboard and the daemon
// read them at start.
void DaemonRun::start(const DaemonOptions& options) {
    port_ = freePort();
    std::string portText = std::to_string(port_);

    // configText takes precedence over the config object, and the ${PORT} replacement applies to
    // either.
    std::string configText = options.configText ? *options.configText : json::serialize(options.config);
    replaceAll(configText, "${PORT}", portText);
    writeFile(workDir_ / "config.json", configText);
    if (options.versionJson) writeFile(workDir_ / "version.json", *options.versionJson);
    // The page is copied only when the template exists, so a missing template leaves the daemon
    // without it rather than failing here.
    if (options.indexPage && fs::exists(indexTemplate())) {
        fs::create_directories(workDir_ / "web" / "static");
        fs::copy_file(indexTemplate(), workDir_ / "web" / "static" / "index.html",
                      fs::copy_options::overwrite_existing);
    }
    if (options.certificate) {
        // Creates a self-signed P-256 certificate valid for two days for localhost and 127.0.0.1.
        // It is written as cert.pem and key.pem, the names defaultConfig's ssl_cert and ssl_key
        // use. A failure is recorded, but the start goes on.
        CommandResult cert = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                                  "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                                  (workDir_ / "key.pem").string(), "-out", (workDir_ / "cert.pem").string()});
        if (cert.exitStatus != 0) ADD_FAILURE() << "openssl failed: " << cert.err;
    }
    writeFile(scratch_ / "board.json", json::serialize(options.board));

    std::vector<std::string> env = currentEnvironment();
    // Temporary files land under scratch, so cleanup removes them with the rest.
    setEnv(env, "TMPDIR", (scratch_ / "tmp").string());
    std::string asan = getEnvOr("ASAN_OPTIONS", "");
    // The daemon ends without freeing what it holds, by design: no leak report.
    setEnv(env, "ASAN_OPTIONS", (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0:detect_leaks=0");
    // Applied last, so a test's own entries override TMPDIR, ASAN_OPTIONS and the inherited
    // environment.
    for (const auto& [name, value] : options.environment) setEnv(env, name, value);

    const std::vector<std::string> emulator = emulatorPrefix();
    // Resulting order: wrapper, emulator, emuboard and its flags, "--", emulator, relaisd. With
    // neither wrapper nor emulator it starts "emuboard --board ... --shim ... -- relaisd".
    std::vector<std::string> argv = options.wrapper;
    argv.insert(argv.end(), emulator.begin(), emulator.end());
    argv.insert(argv.end(), {emuboardBinary().string(),
                             "--board", (scratch_ / "board.json").string(),
                             "--trace", (scratch_ / "trace.jsonl").string(),
                             "--control", (scratch_ / "control").string(),
                             "--state", (scratch_ / "state.json").string(),
                             "--shim", gpioShimLibrary().string(),
                             "--"});
    argv.insert(argv.end(), emulator.begin(), emulator.end());
    argv.push_back(relaisdBinary().string());
    // pid_ is the first program in argv, emuboard or the wrapper. It is also the process group
    // leader.
    pid_ = spawn(argv, env, workDir_, scratch_ / "stdout.txt", scratch_ / "stderr.txt");

    // Ends on listening or on an early exit. The result is not checked here, so tests check
    // listening() themselves.
    if (options.waitUntilListening) waitFor([&] { return listening() || exited(); }, options.startTimeout);
}

bool DaemonRun::listening() const {
    if (port_ == 0) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Caches the decoded status, because waitpid can reap a child only once. Later calls answer from
// status_.
bool DaemonRun::exited() {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = decodeStatus(status);
        return true;
    }
    return false;
}

std::string DaemonRun::stdoutText() const { return readFile(scratch_ / "stdout.txt"); }
std::string DaemonRun::stderrText() const { return readFile(scratch_ / "stderr.txt"); }

// Every non-blank line is kept with its raw text. A line that does not parse as a JSON object,
// such as a half-written last line, gets an empty event that matches no kind.
std::vector<TraceLine> DaemonRun::trace() const {
    std::vector<TraceLine> lines;
    std::istringstream in(readFile(scratch_ / "trace.jsonl"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        TraceLine entry{line, {}};
        boost::system::error_code ec;
        json::value value = json::parse(line, ec);
        if (!ec && value.is_object()) entry.event = value.as_object();
        lines.push_back(std::move(entry));
    }
    return lines;
}

// The condition is tested before the deadline, so one already true returns true even with a zero
// timeout. It is re-checked every 10 ms.
bool DaemonRun::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Re-reads the whole file on every poll and finds text anywhere in it, including output written
// before the call.
bool DaemonRun::waitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
    return waitFor([&] { return stdoutText().find(text) != std::string::npos; }, timeout);
}

// Returns the first matching event in file order, or nothing on timeout.
std::optional<json::object> DaemonRun::waitForTrace(const std::function<bool(const json::object&)>& match,
                                                    std::chrono::milliseconds timeout) {
    std::optional<json::object> found;
    waitFor(
        [&] {
            for (auto& line : trace())
                if (match(line.event)) {
                    found = line.event;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

// Signals the leader only, not the group, and does nothing once the child has been reaped.
void DaemonRun::sendSignal(int signal) {
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> DaemonRun::waitForExit(std::chrono::milliseconds timeout) {
    if (waitFor([&] { return exited(); }, timeout)) return status_;
    return std::nullopt;
}

// Each command gets its own directory for output under scratch and the test's environment, not the
// daemon's. On timeout the command's group is killed and reaped, and exitStatus keeps its initial
// value.
CommandResult DaemonRun::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    CommandResult result;
    std::string pattern = (scratch_ / "cmd-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return result;
    fs::path dir = pattern;
    pid_t pid = spawn(argv, currentEnvironment(), workDir_, dir / "out", dir / "err");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.exitStatus = decodeStatus(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    result.out = readFile(dir / "out");
    result.err = readFile(dir / "err");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return result;
}

CommandResult DaemonRun::curl(std::string_view path, const std::vector<std::string>& extra) const {
    // -s silences progress output and -k accepts the self-signed certificate. --max-time 10 ends
    // curl before run's 15 s limit.
    std::vector<std::string> argv = {"curl", "-sk", "--max-time", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url(path));
    return run(argv, 15s);
}

void DaemonRun::control(std::string_view line) const {
    // A non-blocking write-only open of a FIFO fails when no process has it open for reading, so
    // this reports a failure instead of blocking.
    int fd = ::open((scratch_ / "control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "control FIFO not open: " << std::strerror(errno);
        return;
    }
    std::string text(line);
    text += '\n';
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ADD_FAILURE() << "control write failed";
    ::close(fd);
}

// Gives an empty object when state.json is missing, partly written or not an object. Callers that
// use .at() on it then throw.
json::object DaemonRun::boardState() const {
    boost::system::error_code ec;
    json::value value = json::parse(readFile(scratch_ / "state.json"), ec);
    if (ec || !value.is_object()) return {};
    return value.as_object();
}

// True only when "event" exists, is a string and equals kind.
bool isEvent(const json::object& e, std::string_view kind) {
    auto it = e.find("event");
    return it != e.end() && it->value().is_string() && it->value().as_string() == kind;
}

std::vector<json::object> eventsOf(const std::vector<TraceLine>& trace, std::string_view kind) {
    std::vector<json::object> events;
    for (auto& line : trace)
        if (isEvent(line.event, kind)) events.push_back(line.event);
    return events;
}

}  // namespace relaisd::e2e
