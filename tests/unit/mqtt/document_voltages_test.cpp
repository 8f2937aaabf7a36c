// The voltages taken out of the sampler's status documents.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mqtt/document_voltages.h"

namespace relaisd {
namespace {

TEST(DocumentVoltages, OutOfTheStatusDocument) {
    // The -0, 1e-7 and 2.5e+21 spellings test how each number form is read; members other than v1
    // to v5 must not stop the reading.
    const std::string doc =
        R"({"v1":12,"v2":0.30000000000000004,"v3":-0,"v4":1e-7,"v5":2.5e+21,"names":["a","b","c","d","e"],)"
        R"("relais":[{"id":1,"name":"H","state":true}],"version":"0.2.2","build_date":"null"})";
    // Each case pairs a document with whether all five voltages must come out of it.
    const struct {
        const char* name;
        std::string document;
        bool found;
    } cases[] = {
        {"the document as sent, final line feed included", doc + "\n", true},
        {"nothing", "", false},
        {"a voltage missing", R"({"v1":1,"v2":2,"v3":3,"v4":4})", false},
        {"a voltage as text", R"({"v1":"1","v2":2,"v3":3,"v4":4,"v5":5})", false},
        {"not an object", "[1,2,3,4,5]", false},
        {"not JSON", R"({"v1":)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Any missing voltage, a voltage given as text, a non-object or broken JSON gives no value
        // at all, never a partial one.
        auto volts = voltagesFromDocument(c.document);
        ASSERT_EQ(volts.has_value(), c.found);
        if (!volts) continue;
        EXPECT_EQ((*volts)[0], 12.0);
        // Exact equality holds because the document carries the very double that 0.1 + 0.2 gives.
        EXPECT_EQ((*volts)[1], 0.1 + 0.2);
        EXPECT_EQ((*volts)[2], 0.0);  // the document's -0 reads back as an integer zero
        EXPECT_EQ((*volts)[3], 1e-7);
        EXPECT_EQ((*volts)[4], 2.5e21);
    }
}

}  // namespace
}  // namespace relaisd
