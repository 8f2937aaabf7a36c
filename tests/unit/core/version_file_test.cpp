// The version file replaces both texts only when it decodes without error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/config.h"

namespace fs = std::filesystem;

namespace {

// Each case starts from the same in-memory version texts, inside a private temporary directory
// that is made the working directory. It then writes or omits version.json there, calls
// loadVersionInfo and checks what callbackGetVersion reports. SetUp and TearDown bracket every
// test, so the relative file name resolves inside the temporary directory and the directory is
// removed afterwards.
class VersionFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing X characters in place, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/relaisd-version-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The old working directory is kept so TearDown can return to it before the temporary one
        // is deleted.
        previous_ = fs::current_path();
        fs::current_path(dir_);
        // These two texts are what must survive when the file is missing or fails to decode.
        relaisd::Version = "0.2.2";
        relaisd::BuildDate = "null";
    }
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    // The temporary ofstream is flushed and closed at the end of the full expression, so the file
    // is complete before loadVersionInfo reads it.
    void write(const std::string& content) { std::ofstream(dir_ / "version.json") << content; }

    fs::path dir_, previous_;
};

struct Case {
    std::optional<std::string> file;  // nullopt: no version.json at all
    const char* version;
    const char* buildDate;
};

// A clean decode replaces both texts even with empty ones, as "null" and "{}" show, and upper-case
// keys count too. A number as version, text after the object or an empty file leaves both texts as
// they were.
TEST_F(VersionFile, ReplacesOnlyOnCleanDecode) {
    const Case cases[] = {
        {std::nullopt, "0.2.2", "null"},
        {R"({"version": "1.2.3"})", "1.2.3", ""},
        {R"({"version": "1.2.3", "build_date": "2026-12-01"})", "1.2.3", "2026-12-01"},
        {R"({"VERSION": "2.0", "BUILD_DATE": "heute"})", "2.0", "heute"},
        {"null", "", ""},
        {"{}", "", ""},
        {R"({"build_date": "x", "version": 3})", "0.2.2", "null"},
        {R"({"version": "1"} trailing)", "0.2.2", "null"},
        {"", "0.2.2", "null"},
    };
    for (const Case& c : cases) {
        // Reset for every case, since a clean decode in the previous case would otherwise carry
        // over.
        relaisd::Version = "0.2.2";
        relaisd::BuildDate = "null";
        // remove reports false without throwing when there is no file, which covers the first
        // case.
        fs::remove(dir_ / "version.json");
        if (c.file) write(*c.file);
        relaisd::loadVersionInfo();
        auto [version, buildDate] = relaisd::callbackGetVersion();
        EXPECT_EQ(version, c.version) << (c.file ? *c.file : "<none>");
        EXPECT_EQ(buildDate, c.buildDate) << (c.file ? *c.file : "<none>");
    }
}

}  // namespace
