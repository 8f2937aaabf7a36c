// The voltages taken out of the sampler's events.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mqtt/event_voltages.h"

namespace relaisd {
namespace {

TEST(EventVoltages, OutOfTheStatusDocument) {
    // The same status document as in the document tests, here sent as the data line of a
    // server-sent event.
    const std::string doc =
        R"({"v1":12,"v2":0.30000000000000004,"v3":-0,"v4":1e-7,"v5":2.5e+21,"names":["a","b","c","d","e"],)"
        R"("relais":[{"id":1,"name":"H","state":true}],"version":"0.2.2","build_date":"null"})";
    // Each case is the raw text of one event and whether five voltages must come out of it.
    const struct {
        const char* name;
        std::string event;
        bool found;
    } cases[] = {
        {"an event", "id: 7\ndata: " + doc + "\n\n", true},
        {"no id line", "data: " + doc + "\n\n", true},
        {"keep-alive comment", ": \n\n", false},
        {"nothing taken", "", false},
        {"a voltage missing", "id: 1\ndata: {\"v1\":1,\"v2\":2,\"v3\":3,\"v4\":4}\n\n", false},
        {"a voltage as text", "id: 1\ndata: {\"v1\":\"1\",\"v2\":2,\"v3\":3,\"v4\":4,\"v5\":5}\n\n", false},
        {"not JSON", "id: 1\ndata: {\"v1\":\n\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The id line is optional, and an event without a data line, such as the ": " keep-alive
        // comment, or an empty text gives no value.
        auto volts = voltagesFromEvent(c.event);
        ASSERT_EQ(volts.has_value(), c.found);
        if (!volts) continue;
        // Same values as the document tests, so the data line must be read exactly as a whole
        // document is.
        EXPECT_EQ((*volts)[0], 12.0);
        EXPECT_EQ((*volts)[1], 0.1 + 0.2);
        EXPECT_EQ((*volts)[2], 0.0);  // the document's -0 reads back as an integer zero
        EXPECT_EQ((*volts)[3], 1e-7);
        EXPECT_EQ((*volts)[4], 2.5e21);
    }
}

}  // namespace
}  // namespace relaisd
