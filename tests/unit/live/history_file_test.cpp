#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "live/history_file.h"

namespace relaisd {
namespace {

namespace fs = std::filesystem;
constexpr int64_t t0 = 1'765'800'000'000;

class HistoryFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "relaisd-history-XXXXXX").string();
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
        loadHistoryFile(path, into);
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

TEST_F(HistoryFile, SaverWritesOnlyAfterChanges) {
    History h(1000);
    HistorySaver saver(h, path, std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(path));  // nothing recorded: nothing written
    h.record(t0, {1, 2, 3, 4, 5});
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(path));
    History back(1000);
    EXPECT_EQ(load(back), "");
    EXPECT_EQ(back.serialize(), h.serialize());
}

}  // namespace
}  // namespace relaisd
