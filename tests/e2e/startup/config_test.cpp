// The daemon with a missing or faulty config.json: one fatal logger line on
// standard error, nothing on standard output, exit status 1, no crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The result of one daemon run, with both output streams read back from their files.
struct Outcome {
    bool exited = false;
    int status = -1;  // exit status, or the signal number when !exited
    std::string out, err;
};

// Reads the whole file in binary mode, so bytes come back unchanged.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the daemon in `dir` with an empty environment apart from PATH/TZ.
Outcome runDaemon(const fs::path& dir) {
    // The child changes into the test directory first, so config.json and both output files are
    // found and created relative to it.
    pid_t pid = fork();
    if (pid == 0) {
        // Exit status 127 marks a child that never reached the daemon, and expectFatalLine's check
        // for status 1 then fails.
        if (chdir(dir.c_str()) != 0) _exit(127);
        int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        char* const argv[] = {const_cast<char*>(RELAISD_BINARY), nullptr};
        // ASAN_OPTIONS here only turns off leak detection for sanitizer builds.
        char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("TZ=UTC"),
                              const_cast<char*>("ASAN_OPTIONS=detect_leaks=0"), nullptr};
        execve(RELAISD_BINARY, argv, envp);
        _exit(127);
    }
    Outcome o;
    int wstatus = 0;
    // Polls every 5 ms with WNOHANG against a 20 s limit. Past the limit the daemon is killed and
    // reaped with a blocking waitpid, so wstatus is still filled and the Outcome reports the
    // signal.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "daemon did not stop in " << dir;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    o.exited = WIFEXITED(wstatus);
    o.status = o.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    o.out = slurp(dir / "stdout.txt");
    o.err = slurp(dir / "stderr.txt");
    return o;
}

// Each test gets a fresh directory under /tmp, removed with everything in it afterwards.
class StartupConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/relaisd-startup-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Written in binary with no newline added, so the daemon reads exactly the given bytes.
    void writeConfig(const std::string& content) { std::ofstream(dir_ / "config.json", std::ios::binary) << content; }
    fs::path dir_;
};

// "YYYY/MM/DD hh:mm:ss <message>\n" and nothing else.
void expectFatalLine(const Outcome& o, const std::string& messageStart) {
    EXPECT_TRUE(o.exited) << "killed by signal " << o.status;
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // regex_match must cover the whole of stderr. A second line, a missing final newline or any
    // text before the timestamp fails the match. The capture group holds the message.
    static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(o.err, m, line)) << o.err;
    // rfind at position 0 checks that the message begins with messageStart; the rest is free.
    EXPECT_EQ(m[1].str().rfind(messageStart, 0), 0u) << m[1].str();
}

TEST_F(StartupConfig, MissingConfigIsAReadError) {
    expectFatalLine(runDaemon(dir_), "Fehler beim Lesen der config.json: open config.json: No such file or directory");
}

TEST_F(StartupConfig, DirectoryInPlaceOfConfigIsAReadError) {
    fs::create_directory(dir_ / "config.json");
    expectFatalLine(runDaemon(dir_), "Fehler beim Lesen der config.json: read config.json: Is a directory");
}

// Every entry is something the daemon must refuse while decoding. Each one must produce the
// parse-error prefix rather than a read error or a later failure.
TEST_F(StartupConfig, EachDecodingFaultIsAParseError) {
    const char* faulty[] = {
        "",
        "{\"web_port\": \":8443\",}",
        "{} // note",
        "\xEF\xBB\xBF{}",
        "{\"ads1115_address_1\": 72.0}",
        "{\"ads1115_address_1\": -1}",
        "{\"ads1115_address_1\": 65536}",
        "{\"ads1115_address_1\": \"72\"}",
        "{\"relais_pins\": [true]}",
        "[]",
    };
    for (const char* content : faulty) {
        writeConfig(content);
        // Labels each failure with the content that caused it, since all rounds share one test.
        SCOPED_TRACE(content);
        expectFatalLine(runDaemon(dir_), "Fehler beim Parsen der config.json: ");
    }
}

// Random bytes and mutated valid files: the daemon must always end through
// a fatal line (there is no I2C bus or relay card on a test machine), never
// through a crash or a hang.
TEST_F(StartupConfig, RandomContentNeverCrashes) {
    // Well-formed JSON that passes parsing. The daemon still exits with status 1 at the hardware
    // step, so mutations of it reach past the parser.
    const std::string valid =
        R"({"web_port": ":0", "i2c_bus": "1", "ads1115_address_1": 72, "relais_pins": [{"id": 1, "name": "H", "gpio": "GPIO17"}, {"id": 2, "name": "Reserve"}]})";
    // The fixed seed makes all 60 rounds produce the same contents on every run, so a failing
    // round can be repeated.
    std::mt19937 rng(20261215);
    for (int round = 0; round < 60; ++round) {
        std::string content;
        if (round % 2 == 0) {
            // Lengths run from 0 to 199. Length 0 gives an empty file.
            content.resize(rng() % 200);
            for (char& c : content) c = static_cast<char>(rng() % 256);
        } else {
            content = valid;
            // Writes between 1 and 4 random bytes at random positions. A write may leave a byte
            // unchanged.
            for (int flips = 1 + rng() % 4; flips > 0; --flips)
                content[rng() % content.size()] = static_cast<char>(rng() % 256);
        }
        writeConfig(content);
        Outcome o = runDaemon(dir_);
        // Stops at the first round killed by a signal. Any other round must end with status 1,
        // whatever message it prints.
        ASSERT_TRUE(o.exited) << "signal " << o.status << " for round " << round;
        EXPECT_EQ(o.status, 1) << o.err;
    }
}

}  // namespace
