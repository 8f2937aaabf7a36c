/*
 * Checks encodeHistory's exact JSON for a view with both rings filled and for an empty one. Every
 * channel gets its own array, per-reading samples go under recent and per-minute summaries go
 * under minutes. The text ends in a newline.
 */
#include <gtest/gtest.h>

#include <limits>

#include "web/history_json.h"

namespace relaisd {
namespace {

TEST(HistoryJson, BothRingsChannelByChannelWithNullForMissingReadings) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    HistoryView view;
    view.intervalMs = 1000;
    // NaN prints as null, negative zero keeps its sign as -0, and 1e-7 prints as 1e-07.
    view.recent = {{1765800000000, {12.5f, 0.1f, nan, -0.0f, 1e-7f}}, {1765800001000, {12.25f, 0.2f, 3, 4, 5}}};
    MinuteSample m;
    // Minute 29430000 times 60000 ms gives the 1765800000000 expected in minutes.t.
    m.unixMinute = 29430000;
    for (std::size_t c = 0; c < historyChannels; ++c) m.channels[c] = {1, 2, 3, 60};
    m.channels[2].count = 0;  // no finite reading in this minute
    view.minutes = {m};
    EXPECT_EQ(
        encodeHistory(view, 1765800001500),
        "{\"interval_ms\":1000,\"now\":1765800001500,"
        "\"recent\":{\"t\":[1765800000000,1765800001000],"
        "\"v\":[[12.5,12.25],[0.1,0.2],[null,3],[-0,4],[1e-07,5]]},"
        "\"minutes\":{\"t\":[1765800000000],"
        "\"min\":[[1],[1],[null],[1],[1]],\"mean\":[[2],[2],[null],[2],[2]],\"max\":[[3],[3],[null],[3],[3]]}}\n");
    EXPECT_EQ(encodeHistory(HistoryView{1000, {}, {}}, 5),
              "{\"interval_ms\":1000,\"now\":5,\"recent\":{\"t\":[],\"v\":[[],[],[],[],[]]},"
              "\"minutes\":{\"t\":[],\"min\":[[],[],[],[],[]],\"mean\":[[],[],[],[],[]],\"max\":[[],[],[],[],[]]}}\n");
}

}  // namespace
}  // namespace relaisd
