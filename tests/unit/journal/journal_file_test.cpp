// The journal's state file: what it writes reads back, a damaged one is
// one line and an empty journal, a later version's still reads; the worker
// writes it after records, off the recording thread, and at once on asking.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "journal/journal.h"
#include "journal/journal_json.h"
#include "journal/journal_worker.h"

namespace relaisd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every entry gets the same time text whatever unixMs it is given, so only unixMs orders them.
JournalEntry entry(int64_t unixMs, int32_t id, bool on, SwitchCause cause) {
    return {unixMs, "2026-12-17T23:10:05+01:00", id, "Relais " + std::to_string(id), on, std::move(cause)};
}

// Newest first by unixMs, covering each cause with and without the optional user and the optional
// guard value, so one round trip checks every variant.
const std::vector<JournalEntry> kEveryCause = {
    entry(1797545409000, 4, false, pulseCause(0.25)),
    entry(1797545408000, 4, true, webCause("192.0.2.7", "anna")),
    entry(1797545407000, 3, false, webCause("::1", std::nullopt)),
    entry(1797545406000, 1, false, guardCause("Tiefentladung", "Batterie", 11.7, 11.8)),
    entry(1797545405500, 1, false, guardCause("Tiefentladung", "Batterie", std::nullopt, 11.8)),
    entry(1797545405400, 2, true, scheduleCause("06:30")),
    entry(1797545405300, 1, true, mqttCause()),
    entry(1797545405200, 1, false, stopCause()),
    entry(1797545405000, 1, false, startupCause()),
};

TEST(JournalFile, WhatItWritesReadsBack) {
    const std::string file = encodeJournalFile(kEveryCause);
    // rfind at position 0 is a starts-with check: version 1 comes first, then the entries list,
    // with time as the first key of an entry.
    EXPECT_EQ(file.rfind("{\"version\":1,\"entries\":[{\"time\":", 0), 0u) << file;
    EXPECT_EQ(file.back(), '\n');
    auto back = decodeJournalFile(file);
    ASSERT_TRUE(back) << back.error().text;
    // The decoded list must match field for field and in the same order.
    EXPECT_EQ(*back, kEveryCause);
    EXPECT_EQ(journalFilePath("/var/lib/relaisd"), "/var/lib/relaisd/journal.json");
    // A trailing slash on the directory does not double the separator.
    EXPECT_EQ(journalFilePath("/var/lib/relaisd/"), "/var/lib/relaisd/journal.json");
}

TEST(JournalFile, ALaterVersionStillReads) {
    // Version 7 with an extra top-level key, one entry with an unknown cause and a web entry with
    // an extra key.
    const std::string later =
        R"({"version":7,"host":"keller","entries":[)"
        R"({"time":"2026-12-17T23:10:06+01:00","unix_ms":1797545406000,"id":2,"name":"Licht","on":true,)"
        R"("cause":"scene","scene":"Abend"},)"
        R"({"time":"2026-12-17T23:10:05+01:00","unix_ms":1797545405000,"id":2,"name":"Licht","on":false,)"
        R"("cause":"web","client":"192.0.2.7","agent":"curl","user":"anna"}]})";
    auto read = decodeJournalFile(later);
    ASSERT_TRUE(read) << read.error().text;
    ASSERT_EQ(read->size(), 1u) << "an unknown cause is left out, unknown keys are skipped";
    EXPECT_EQ(read->front().cause, webCause("192.0.2.7", "anna"));
    EXPECT_EQ(read->front().name, "Licht");
}

TEST(JournalFile, WhatIsNotAJournalFileSaysWhy) {
    const std::string good = encodeJournalFile(kEveryCause);
    struct Case {
        std::string content;
        std::string error;
    };
    // Truncated or empty text fails as JSON. The rest are valid JSON that breaks the layout: a top
    // level without an entries list, an entry that is not an object, an entry with no cause, one
    // without its on flag, a web entry without its client, an id beyond the int32 range and a
    // pulse length given as a string.
    const std::vector<Case> cases = {
        {good.substr(0, good.size() / 2), "kein JSON: "},
        {good.substr(0, good.size() - 3), "kein JSON: "},
        {"", "kein JSON: "},
        {"[]", "keine Liste \"entries\""},
        {R"({"entries":{}})", "keine Liste \"entries\""},
        {R"({"entries":[1]})", "ein Eintrag ist kein Objekt"},
        {R"({"entries":[{"id":1}]})", "Eintrag ohne \"cause\""},
        {R"({"entries":[{"cause":"mqtt","unix_ms":1,"time":"t","id":1,"name":"n"}]})", "unvollständiger Eintrag"},
        {R"({"entries":[{"cause":"web","unix_ms":1,"time":"t","id":1,"name":"n","on":true}]})",
         "unvollständiger Eintrag"},
        {R"({"entries":[{"cause":"mqtt","unix_ms":1,"time":"t","id":4294967296,"name":"n","on":true}]})",
         "unvollständiger Eintrag"},
        {R"({"entries":[{"cause":"pulse","pulse_s":"2","unix_ms":1,"time":"t","id":4,"name":"n","on":false}]})",
         "unvollständiger Eintrag"},
    };
    for (const Case& c : cases) {
        auto read = decodeJournalFile(c.content);
        ASSERT_FALSE(read) << c.content;
        // Only the prefix is compared, so any detail after it may change.
        EXPECT_EQ(read.error().text.rfind(c.error, 0), 0u) << c.content << " -> " << read.error().text;
    }
}

std::string textOf(const std::string& file) {
    Result<std::string> content = readWholeFile(file);
    // Any read failure becomes the empty string, which then decodes as a JSON error.
    return content ? *content : std::string();
}

// A fresh state directory per test.
class JournalStateDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "relaisd-journal-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = journalFilePath(dir.string());
    }
    void TearDown() override { fs::remove_all(dir); }

    // The worker may print from its own thread, so lines are appended under linesLock.
    std::function<void(std::string_view)> printer() {
        return [this](std::string_view line) {
            std::lock_guard guard(linesLock);
            lines.emplace_back(line);
        };
    }

    std::string fileText() { return textOf(path); }

    fs::path dir;
    std::string path;
    std::mutex linesLock;
    std::vector<std::string> lines;
    // The time the journal reads through its clock lambda; a test moves it by assigning.
    JournalClock::time_point now{std::chrono::milliseconds(1797545405000)};
    // The lambda captures `this` and reads `now` whenever the journal asks for the time, so later
    // changes to `now` take effect.
    Journal journal{[this] { return now; }};
};

TEST_F(JournalStateDir, AMissingFileIsAFirstStartAndADamagedOneIsOneLine) {
    // A missing file is neither reported nor loaded.
    loadJournalFile(path, journal, printer());
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(journal.newest(10).empty());

    const std::string good = encodeJournalFile(kEveryCause);
    std::ofstream(path) << good.substr(0, good.size() - 40);  // cut short by a power cut
    loadJournalFile(path, journal, printer());
    ASSERT_EQ(lines.size(), 1u);
    // The warning names the path and opens its reason with the decoder's prefix, then says the
    // journal starts empty.
    EXPECT_EQ(lines[0].rfind("[⚠️] Journaldatei " + path + " ist unbrauchbar (kein JSON: ", 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("), Journal beginnt leer\n")) << lines[0];
    EXPECT_TRUE(journal.newest(10).empty());

    fs::remove(path);
    // A directory at the path gets its own reason instead of a decode error.
    fs::create_directory(path);
    lines.clear();
    loadJournalFile(path, journal, printer());
    EXPECT_EQ(lines, (std::vector<std::string>{"[⚠️] Journaldatei " + path +
                                               " ist unbrauchbar (keine Journaldatei), Journal beginnt leer\n"}));

    fs::remove(path);
    std::ofstream(path) << good;
    lines.clear();
    // After the failed loads the journal is still empty, so it now holds exactly the file's
    // entries.
    loadJournalFile(path, journal, printer());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(journal.newest(100), kEveryCause);
}

TEST_F(JournalStateDir, TheWorkerWritesAfterRecordsAndTellsOncePerBurst) {
    // Recorded before the worker exists, so the first save writes it even though the worker never
    // announced it as an append.
    journal.record(1, "Hauptschalter", false, startupCause());
    std::mutex lock;
    std::condition_variable told;
    int appended = 0;
    {
        JournalWorker worker(
            journal, path,
            [&] {
                std::lock_guard guard(lock);
                ++appended;
                told.notify_all();
            },
            printer());
        worker.start();
        // The startup's entry is written without being told as an append.
        worker.saveNow();
        // The file is read straight after saveNow returns, so the write must already be finished
        // by then.
        auto first = decodeJournalFile(fileText());
        ASSERT_TRUE(first) << first.error().text;
        EXPECT_EQ(first->size(), 1u);

        journal.record(4, "Tor", true, webCause("192.0.2.7", std::nullopt));
        journal.record(3, "Pumpe", false, webCause("192.0.2.7", std::nullopt));
        {
            std::unique_lock guard(lock);
            // Waits up to ten seconds for the worker to announce the two records on its own.
            ASSERT_TRUE(told.wait_for(guard, 10s, [&] { return appended >= 1; }));
        }
        // The stop path: its entry, then the file at once.
        journal.record(1, "Hauptschalter", false, stopCause());
        worker.saveNow();
        auto written = decodeJournalFile(fileText());
        ASSERT_TRUE(written) << written.error().text;
        // Startup, two web entries and stop, newest first.
        ASSERT_EQ(written->size(), 4u);
        EXPECT_EQ(written->front().cause.kind, SwitchCauseKind::Stop);
        EXPECT_EQ(written->back().cause.kind, SwitchCauseKind::Startup);
    }
    // The two web records and the stop record may be announced together or separately, so the
    // count lies between one and three.
    EXPECT_GE(appended, 1);
    EXPECT_LE(appended, 3);
    EXPECT_TRUE(lines.empty());
    // The only entry left in the directory is the journal file itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(JournalStateDir, AFileThatCanNoLongerBeWrittenIsToldOnceAndANewPlaceIsWrittenAtOnce) {
    // The worker is never started here, yet saveNow still writes.
    JournalWorker worker(journal, path, {}, printer());
    journal.record(1, "Hauptschalter", false, startupCause());
    worker.saveNow();
    ASSERT_TRUE(fs::exists(path));

    fs::remove(path);
    fs::create_directory(path);  // rename over a directory fails
    // A directory that is not empty cannot be replaced by a rename.
    fs::create_directory(fs::path(path) / "voll");
    for (int i = 0; i < 3; ++i) {
        journal.record(4, "Tor", i % 2 == 0, mqttCause());
        worker.saveNow();
    }
    // Three failed saves print a single warning.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[⚠️] Journal nicht gespeichert: ", 0), 0u) << lines[0];

    const fs::path other = dir / "anderswo";
    fs::create_directory(other);
    // keepIn writes the whole journal to the new place at once: the startup entry plus the three
    // that failed to save.
    worker.keepIn(journalFilePath(other.string()));
    auto moved = decodeJournalFile(textOf(journalFilePath(other.string())));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->size(), 4u);

    // In memory only: nothing is written anywhere.
    JournalWorker memory(journal, "", {}, printer());
    memory.saveNow();
    // Still only the earlier warning: the memory-only worker neither writes nor complains.
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(JournalStateDir, RecordsFromManyThreadsWhileTheWorkerWrites) {
    std::atomic<int> appended{0};
    JournalWorker worker(
        journal, path, [&appended] { ++appended; }, printer());
    worker.start();
    std::vector<std::thread> recorders;
    for (int t = 0; t < 4; ++t) {
        // Four threads of 300 records each, 1200 in all, all with the same cause.
        recorders.emplace_back([this, t] {
            for (int i = 0; i < 300; ++i) journal.record(t + 2, "R", i % 2 == 0, mqttCause());
        });
    }
    for (std::thread& r : recorders) r.join();
    worker.saveNow();
    auto written = decodeJournalFile(fileText());
    ASSERT_TRUE(written);
    // The ring is full, so the file holds exactly journalCapacity entries.
    EXPECT_EQ(written->size(), journalCapacity);
    // The counts include every record, even those the ring has dropped.
    EXPECT_EQ(journal.switchings()[static_cast<std::size_t>(SwitchCauseKind::Mqtt)], 1200u);
    EXPECT_GE(appended.load(), 1);
}

}  // namespace
}  // namespace relaisd
