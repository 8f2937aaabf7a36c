/*
 * Loads three small templates from many threads at once. Each failed load must report its own file
 * path and parser reason, and standard error must carry only what the test itself writes. Twelve
 * threads each repeat the load 200 times and record their first mismatch in their own slot of
 * failures, so no two threads write the same string.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "web/page.h"

namespace relaisd {
namespace {

namespace fs = std::filesystem;

// Parses run on several workers at once. Each failed parse must report its
// own parser complaint, never another thread's, and what other code writes
// to std::cerr meanwhile must still reach standard error.
TEST(PageTemplate, ConcurrentParsesKeepTheirOwnReasons) {
    // mkdtemp overwrites the trailing XXXXXX in place, so the pattern must be a mutable
    // std::string passed through data().
    std::string pattern = (fs::temp_directory_path() / "relaisd-page-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;

    struct Case {
        std::string content;
        std::string reason;  // empty: parses
    };
    const std::vector<Case> cases = {
        {"<p>{{#Relais}}{{Name}}</p>", "File ended before all sections were closed"},
        {"<p>{{Name}}</p>", ""},
        {"<p>{{/Relais}}</p>", "Found end of different section than the one I am in; Found: Relais; In: __{{MAIN}}__"},
    };
    std::vector<fs::path> files;
    for (size_t i = 0; i < cases.size(); ++i) {
        files.push_back(dir / ("t" + std::to_string(i) + ".html"));
        std::ofstream(files.back()) << cases[i].content;
    }

    ::testing::internal::CaptureStderr();
    // There are four slots per case: thread t always loads case t % 3, so each template is parsed
    // by four threads at the same time.
    std::vector<std::string> failures(cases.size() * 4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            const size_t c = t % cases.size();
            for (int round = 0; round < 200; ++round) {
                Result<PageTemplate> page = loadPageTemplate(files[c].string());
                std::string got = page ? "" : page.error().text;
                // A failed load is expected to prefix the parser's message with the template path
                // and ": ".
                std::string want = cases[c].reason.empty() ? "" : files[c].string() + ": " + cases[c].reason;
                if (got != want) {
                    failures[t] = "got \"" + got + "\", want \"" + want + "\"";
                    return;
                }
            }
        });
    }
    std::cerr << "outside a parse\n";
    for (std::thread& thread : threads) thread.join();
    std::string logged = ::testing::internal::GetCapturedStderr();

    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    // A parser complaint that leaked to std::cerr from a worker would show up here beside the line
    // written while the workers run.
    EXPECT_EQ(logged, "outside a parse\n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace relaisd
