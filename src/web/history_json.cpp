/*
 * Builds the /api/history body by appending to one string: the per-second samples as a time array
 * plus one value column set, then the per-minute aggregates as a time array plus min, mean and max
 * column sets. appendColumns lays out every column set channel by channel, so each inner array is
 * one channel across all rows. appendFloat writes each value, or null where there is none.
 */
#include "web/history_json.h"

#include <charconv>
#include <cmath>

namespace relaisd {
namespace {

// Both a false present (a minute with no readings on that channel) and NaN or infinity give null,
// since JSON has no number for them; 32 bytes is more than any float's shortest text needs.
void appendFloat(std::string& out, float value, bool present = true) {
    if (!present || !std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    // The shortest text that reads back as the same float: what was stored.
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    out.append(text, end);
}

// The outer loop runs over channels and the inner one over rows: 3 rows give
// [[r0,r1,r2],[r0,r1,r2],...], one inner array per channel. With no rows, each inner array is [].
template <class T, class Get>
void appendColumns(std::string& out, const std::vector<T>& rows, Get get) {
    out += '[';
    for (std::size_t c = 0; c < historyChannels; ++c) {
        if (c > 0) out += ',';
        out += '[';
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i > 0) out += ',';
            get(out, rows[i], c);
        }
        out += ']';
    }
    out += ']';
}

}  // namespace

std::string encodeHistory(const HistoryView& view, int64_t nowMs) {
    std::string out = "{\"interval_ms\":" + std::to_string(view.intervalMs) + ",\"now\":" + std::to_string(nowMs);
    out += ",\"recent\":{\"t\":[";
    for (std::size_t i = 0; i < view.recent.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(view.recent[i].unixMs);
    }
    out += "],\"v\":";
    appendColumns(out, view.recent,
                  [](std::string& o, const RecentSample& s, std::size_t c) { appendFloat(o, s.volts[c]); });
    out += "},\"minutes\":{\"t\":[";
    for (std::size_t i = 0; i < view.minutes.size(); ++i) {
        if (i > 0) out += ',';
        // unixMinute counts whole minutes since the epoch, so times 60000 gives the minute's start
        // in milliseconds: minute 2 becomes 120000.
        out += std::to_string(view.minutes[i].unixMinute * 60000);
    }
    out += "],\"min\":";
    // The count check makes a channel with no readings in that minute come out null in all three
    // sets, whatever its stored min, mean and max hold.
    appendColumns(out, view.minutes, [](std::string& o, const MinuteSample& m, std::size_t c) {
        appendFloat(o, m.channels[c].min, m.channels[c].count > 0);
    });
    out += ",\"mean\":";
    appendColumns(out, view.minutes, [](std::string& o, const MinuteSample& m, std::size_t c) {
        appendFloat(o, m.channels[c].mean, m.channels[c].count > 0);
    });
    out += ",\"max\":";
    appendColumns(out, view.minutes, [](std::string& o, const MinuteSample& m, std::size_t c) {
        appendFloat(o, m.channels[c].max, m.channels[c].count > 0);
    });
    out += "}}\n";
    return out;
}

}  // namespace relaisd
