// Voltage acquisition end to end: relaisd under the emulated board, read
// through the status document over HTTPS.
#include <signal.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace json = boost::json;

// One I2C transfer as recorded in the emulator's trace; result is "ok" or an error name such as
// "ENXIO".
struct I2cEvent {
    int64_t bus;
    int64_t address;
    int64_t messages;
    std::string write;
    std::string read;
    std::string result;
    bool operator==(const I2cEvent&) const = default;
};

// Lets gtest print events when an EXPECT_EQ on them fails.
std::ostream& operator<<(std::ostream& out, const I2cEvent& e) {
    return out << "{bus " << e.bus << ", addr " << e.address << ", " << e.messages << " msgs, w " << e.write
               << ", r " << e.read << ", " << e.result << "}";
}

// Reads every "i2c" trace event in order. When times is given, each event's t_us is appended in
// step, so times[i] belongs to events[i].
std::vector<I2cEvent> i2cEvents(const DaemonRun& daemon, std::vector<int64_t>* times = nullptr) {
    std::vector<I2cEvent> events;
    for (const json::object& e : eventsOf(daemon.trace(), "i2c")) {
        events.push_back({e.at("bus").to_number<int64_t>(), e.at("address").to_number<int64_t>(),
                          e.at("messages").to_number<int64_t>(), std::string(e.at("write").as_string()),
                          std::string(e.at("read").as_string()), std::string(e.at("result").as_string())});
        if (times) times->push_back(e.at("t_us").to_number<int64_t>());
    }
    return events;
}

// A failed parse records a test failure and returns an empty object, so a later volts call throws
// from at() instead of reading a value.
json::object statusDocument(const DaemonRun& daemon) {
    CommandResult status = daemon.curl("/api/status");
    EXPECT_EQ(status.exitStatus, 0) << status.err;
    boost::system::error_code ec;
    json::value doc = json::parse(status.out, ec);
    if (ec || !doc.is_object()) {
        ADD_FAILURE() << "not a JSON object: " << status.out;
        return {};
    }
    return doc.as_object();
}

// to_number<double> also converts an integer JSON value, so a voltage written as 0 still reads.
double volts(const json::object& doc, const char* key) { return doc.at(key).to_number<double>(); }

TEST_F(DaemonTest, StatusReadSendsConfigWriteThenOneCombinedFetchPerChannel) {
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    // The converters are not probed at startup.
    EXPECT_TRUE(i2cEvents(daemon).empty());

    // This first status request is what makes the daemon read the converters, so the trace is
    // taken after it.
    json::object doc = statusDocument(daemon);
    std::vector<int64_t> times;
    std::vector<I2cEvent> events = i2cEvents(daemon, &times);

    // Inputs 1.0, 2.0, 3.0, 0.5 V at 72 and 1.25 V at 73: 125 µV per code.
    std::vector<I2cEvent> expected = {
        {1, 72, 1, "01c3e3", "", "ok"}, {1, 72, 2, "00", "1f40", "ok"},  //
        {1, 72, 1, "01d3e3", "", "ok"}, {1, 72, 2, "00", "3e80", "ok"},  //
        {1, 72, 1, "01e3e3", "", "ok"}, {1, 72, 2, "00", "5dc0", "ok"},  //
        {1, 72, 1, "01f3e3", "", "ok"}, {1, 72, 2, "00", "0fa0", "ok"},  //
        {1, 73, 1, "01c3e3", "", "ok"}, {1, 73, 2, "00", "2710", "ok"},
    };
    // The order is checked exactly: four channels at 72, then one at 73. Each is a one-message
    // configuration write followed by a two-message fetch.
    EXPECT_EQ(events, expected);
    // The fetch follows its configuration write by at least the conversion time.
    for (size_t i = 0; i + 1 < times.size(); i += 2) EXPECT_GE(times[i + 1] - times[i], 1162) << "channel " << i / 2;

    EXPECT_DOUBLE_EQ(volts(doc, "v1"), 1.0);
    EXPECT_DOUBLE_EQ(volts(doc, "v2"), 2.0);
    EXPECT_DOUBLE_EQ(volts(doc, "v3"), 3.0);
    EXPECT_DOUBLE_EQ(volts(doc, "v4"), 0.5);
    EXPECT_DOUBLE_EQ(volts(doc, "v5"), 12.5);  // factor 10
    // A clean read must leave no "Fehler" on stdout, the word that the read errors in the next
    // test carry.
    EXPECT_EQ(daemon.stdoutText().find("Fehler"), std::string::npos) << daemon.stdoutText();

    // SIGTERM must end the daemon with exit status 0.
    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
}

TEST_F(DaemonTest, MissingConverterPrintsTheReadMessageAndGivesZero) {
    DaemonOptions options;
    // Only the converter at 72 answers; channel 4 lives at 73. Channel 0
    // reads 5 mV, inside the dead band.
    options.board["i2c_buses"] = json::array{json::object{
        {"number", 1},
        {"ads1115", json::array{json::object{{"address", 72},
                                             {"inputs", json::array{json::object{{"volts", 0.005}},
                                                                    json::object{{"volts", 2.0}}}}}}}}};
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    json::object doc = statusDocument(daemon);
    // Exact comparison: a reading inside the dead band is reported as zero, not as a small value.
    EXPECT_EQ(volts(doc, "v1"), 0.0);
    EXPECT_DOUBLE_EQ(volts(doc, "v2"), 2.0);
    // v5 is zero for another reason: its converter at 73 does not answer.
    EXPECT_EQ(volts(doc, "v5"), 0.0);
    // The read message is waited for before its exact text is checked, since stdout may lag behind
    // the HTTP answer.
    ASSERT_TRUE(daemon.waitForStdout("Fehler beim Lesen von Kanal 4"));
    EXPECT_NE(daemon.stdoutText().find("Fehler beim Lesen von Kanal 4: I2C-Bus 1: No such device or address\n"),
              std::string::npos)
        << daemon.stdoutText();

    // The unanswered configuration write is the only transfer to 73: no fetch follows it.
    std::vector<I2cEvent> events = i2cEvents(daemon);
    // Nine transfers: four channels at 72 with a write and a fetch each, plus the single failed
    // write to 73.
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events.back(), (I2cEvent{1, 73, 1, "", "", "ENXIO"}));

    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
}

// Bus 12 has no converters; with an empty i2c_bus name, every transfer must still go to bus 1.
TEST_F(DaemonTest, EmptyBusNamePicksTheLowestNumberedBus) {
    DaemonOptions options;
    // A copy of the default board, so the added bus comes after bus 1 in the list.
    json::array buses = options.board["i2c_buses"].as_array();  // bus 1 with both converters
    buses.emplace_back(json::object{{"number", 12}, {"ads1115", json::array{}}});
    options.board["i2c_buses"] = buses;
    options.config["i2c_bus"] = "";
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    statusDocument(daemon);
    std::vector<I2cEvent> events = i2cEvents(daemon);
    // Ten transfers: five channels, each a write and a fetch.
    ASSERT_EQ(events.size(), 10u);
    for (const I2cEvent& e : events) EXPECT_EQ(e.bus, 1) << e;

    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
}

// A board and bus name under which startup must fail, with the stderr text expected for it.
struct FatalCase {
    const char* label;
    json::value buses;  // the board's "i2c_buses"
    const char* busName;
    std::string message;
};

class StartupBusFailure : public DaemonTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(StartupBusFailure, EndsWithTheFatalBusLineBeforeAnyHardwareIsSwitched) {
    const FatalCase& c = GetParam();
    DaemonOptions options;
    options.board["i2c_buses"] = c.buses;
    options.config["i2c_bus"] = c.busName;
    daemon.start(options);
    // Exit status 1 marks the fatal startup path; reading the output before the exit would race
    // the daemon.
    ASSERT_EQ(daemon.waitForExit(), 1) << daemon.stderrText();

    std::string err = daemon.stderrText();
    // The message is searched with a leading space and its line feed, so it must end a line after
    // some prefix.
    std::string line = " " + c.message + "\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(daemon.stdoutText(), "");
    // No gpio or usb trace event may appear, showing that no relay hardware was touched before the
    // exit.
    for (const TraceLine& line : daemon.trace()) {
        // A trace line without an "event" field counts as an empty kind and passes.
        std::string kind(line.event.contains("event") ? line.event.at("event").as_string() : "");
        EXPECT_FALSE(kind.starts_with("gpio") || kind.starts_with("usb")) << line.text;
    }
}

// A one-bus board with a converter at 72; fault, when given, becomes the bus's "fault" field.
json::value busWith(int number, const char* fault = nullptr) {
    json::object bus{{"number", number}, {"ads1115", json::array{json::object{{"address", 72}}}}};
    if (fault) bus["fault"] = fault;
    return json::array{bus};
}

// The cases are no bus at all, a lower-case name, and a bus that refuses access. AccessRefused
// opens "I2C1" while "i2c1" is not found, so the bus name match is case-sensitive. The label names
// each generated test.
INSTANTIATE_TEST_SUITE_P(
    Buses, StartupBusFailure,
    ::testing::Values(
        FatalCase{"NoBus", json::array{}, "1", "I2C Bus Fehler: kein I2C-Bus gefunden"},
        FatalCase{"LowerCaseName", busWith(1), "i2c1", "I2C Bus Fehler: I2C-Bus \"i2c1\" nicht gefunden"},
        FatalCase{"AccessRefused", busWith(1, "access_denied"), "I2C1",
                  "I2C Bus Fehler: /dev/i2c-1 lässt sich nicht öffnen (ist der Benutzer in der Gruppe \"i2c\"?): "
                  "Permission denied"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return info.param.label; });

}  // namespace
}  // namespace relaisd::e2e
