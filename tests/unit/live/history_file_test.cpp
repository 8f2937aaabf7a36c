/*
 * Tests the on-disk history state file. Saving writes a ".tmp" file and renames it into place, and
 * loading reports problems by printing. A damaged file is moved aside to ".damaged", replacing any
 * older one there. checkStateDir probes whether a directory can take a writable file, and
 * HistorySaver writes only once the history has changed. Each test works in a fresh directory from
 * mkdtemp that TearDown removes, so no file carries over between tests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "live/history_file.h"

namespace relaisd {
namespace {

namespace fs = std::filesystem;
// A whole-minute Unix time in milliseconds. load passes one minute later as the current time, so
// readings recorded at t0 lie in the past.
constexpr int64_t t0 = 1'765'800'000'000;

class HistoryFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "relaisd-history-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why the buffer is passed with data() and
        // read back afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = historyFilePath(dir.string());
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // What loadHistoryFile printed.
    std::string load(History& into) {
        ::testing::internal::CaptureStdout();
        // The return value is ignored here; the tests judge each load only by the text it printed,
        // with an empty string meaning a quiet load.
        loadHistoryFile(path, into, t0 + 60'000);
        return ::testing::internal::GetCapturedStdout();
    }

    fs::path dir;
    std::string path;
};

TEST_F(HistoryFile, SavedHistoryReadsBackAndAMissingFileIsAQuietFirstStart) {
    History fresh(1000);
    EXPECT_EQ(load(fresh), "");
    EXPECT_EQ(fresh.view(t0).minutes.size(), 0u);

    History h(1000);
    h.record(t0, {1, 2, 3, 4, 5});
    ASSERT_TRUE(saveHistoryFile(path, h));
    // The temporary file must be gone after a good save, since the rename consumed it.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    History back(1000);
    EXPECT_EQ(load(back), "");
    EXPECT_EQ(back.serialize(), h.serialize());
}

TEST_F(HistoryFile, DamagedFileIsSetAsideWithOneLine) {
    { std::ofstream(path, std::ios::binary) << "not a history"; }
    { std::ofstream(path + ".damaged", std::ios::binary) << "an older one"; }
    History h(1000);
    const std::string printed = load(h);
    // The warning text is compared byte for byte, German wording included, so any change to the
    // message must be mirrored here.
    EXPECT_EQ(printed, "[⚠️] Verlaufsdatei " + path +
                           " ist unbrauchbar (keine Verlaufsdatei), beiseitegelegt als " + path +
                           ".damaged; Verlauf beginnt leer\n");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read(path + ".damaged"), "not a history");
    // The next save writes a good file beside it.
    h.record(t0, {1, 1, 1, 1, 1});
    EXPECT_TRUE(saveHistoryFile(path, h));
}

TEST_F(HistoryFile, SaveIntoAMissingDirectoryFailsWithTheSystemText) {
    History h(1000);
    Status saved = saveHistoryFile((dir / "gone" / "history.bin").string(), h);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text,
              "open " + (dir / "gone" / "history.bin.tmp").string() + ": No such file or directory");
}

TEST_F(HistoryFile, FailedSaveLeavesNoTemporaryFile) {
    History h(1000);
    h.record(t0, {1, 2, 3, 4, 5});
    // A directory where the file belongs: the rename fails after the write.
    fs::create_directories(fs::path(path) / "in the way");
    Status saved = saveHistoryFile(path, h);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "rename " + path + ".tmp: Is a directory");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(HistoryFile, StateDirIsCheckedForAFileThatCanBeWritten) {
    { std::ofstream(dir / "plain") << "x"; }
    fs::create_directory(dir / "read-only");
    fs::permissions(dir / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    // A process with root rights can write despite the permission bits, so the read-only case then
    // expects success instead of the error.
    const bool rootWritesAnyway = ::access((dir / "read-only").c_str(), W_OK) == 0;
    const struct {
        const char* what;
        fs::path stateDir;
        std::string error;  // empty: usable
    } cases[] = {
        {"usable", dir, ""},
        {"missing", dir / "gone", "stat " + (dir / "gone").string() + ": No such file or directory"},
        {"a file", dir / "plain", (dir / "plain").string() + " ist kein Verzeichnis"},
        {"read-only", dir / "read-only",
         rootWritesAnyway ? "" : "open " + (dir / "read-only" / "history.bin.probe").string() + ": Permission denied"},
    };
    for (const auto& c : cases) {
        Status usable = checkStateDir(c.stateDir.string());
        EXPECT_EQ(usable ? "" : usable.error().text, c.error) << c.what;
    }
    // The probe is gone again, and nothing else was left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    EXPECT_FALSE(fs::exists(dir / "read-only" / "history.bin.probe"));
}

TEST_F(HistoryFile, SaverWritesOnlyAfterChanges) {
    History h(1000);
    // The saver checks every 20 ms, so the 100 ms wait below spans several checks with nothing
    // recorded.
    HistorySaver saver(h, path, std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(path));  // nothing recorded: nothing written
    h.record(t0, {1, 2, 3, 4, 5});
    // Polls for up to about five seconds before giving up.
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(path));
    History back(1000);
    EXPECT_EQ(load(back), "");
    EXPECT_EQ(back.serialize(), h.serialize());
}

}  // namespace
}  // namespace relaisd
