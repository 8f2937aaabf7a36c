// A card relay with a pulse time, switched on over the web interface: the
// card goes back to all off by itself and the line says why.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace json = boost::json;

std::string cardPattern(DaemonRun& daemon) {
    return json::value_to<std::string>(daemon.boardState().at("usb_relay_cards").as_array().at(0).at("pattern"));
}

TEST_F(DaemonTest, PulsedRelaySwitchesItselfOffAgain) {
    DaemonOptions options;
    json::array relais = options.config["relais_pins"].as_array();
    for (json::value& r : relais)
        if (r.as_object()["id"].as_int64() == 3) r.as_object()["pulse_s"] = 1.5;
    options.config["relais_pins"] = relais;
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    ASSERT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);
    const std::string on = cardPattern(daemon);
    EXPECT_NE(on, "00000000");

    ASSERT_TRUE(daemon.waitForStdout("[⏱️] Impulszeit abgelaufen: Relais ID 3 nach 1.5 s ausgeschaltet\n"))
        << daemon.stdoutText();
    EXPECT_TRUE(daemon.waitFor([&] { return cardPattern(daemon) == "00000000"; })) << cardPattern(daemon);

    // The card saw: the reset, the relay on, the pulse's off.
    std::vector<std::string> latched;
    for (const json::object& e : eventsOf(daemon.trace(), "usb_latch"))
        latched.push_back(json::value_to<std::string>(e.at("pattern")));
    EXPECT_EQ(latched, (std::vector<std::string>{"00000000", on, "00000000"}));

    const json::value status = json::parse(daemon.curl("/api/status").out);
    for (const json::value& relay : status.at("relais").as_array()) EXPECT_FALSE(relay.at("state").as_bool()) << relay;
}

DaemonOptions withPulse(std::optional<double> seconds) {
    DaemonOptions options;
    json::array relais = options.config["relais_pins"].as_array();
    for (json::value& r : relais)
        if (r.as_object()["id"].as_int64() == 3 && seconds) r.as_object()["pulse_s"] = *seconds;
    options.config["relais_pins"] = relais;
    return options;
}

bool reloadWith(DaemonRun& daemon, DaemonOptions options) {
    options.config["web_port"] = ":" + std::to_string(daemon.port());
    std::ofstream(daemon.workDir() / "config.json") << json::serialize(options.config);
    const std::string before = daemon.stdoutText();
    daemon.sendSignal(SIGHUP);
    return daemon.waitFor([&] {
        const std::string out = daemon.stdoutText();
        return out.size() > before.size() && out.find("[✅] Konfiguration neu geladen.\n", before.size()) != out.npos;
    });
}

// Started without a pulse time, relay 3 on: the reload that gives it one
// starts its time then; the next reload's time counts from the next
// switching on.
TEST_F(DaemonTest, APulseTimeAReloadBringsCountsFromTheReloadAndAChangedOneFromTheNextSwitchingOn) {
    daemon.start(withPulse(std::nullopt));
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    ASSERT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);
    const std::string on = cardPattern(daemon);
    ASSERT_NE(on, "00000000");

    ASSERT_TRUE(reloadWith(daemon, withPulse(1))) << daemon.stdoutText();
    EXPECT_EQ(daemon.stdoutText().find("Neustart nötig"), std::string::npos) << daemon.stdoutText();
    ASSERT_TRUE(daemon.waitForStdout("[⏱️] Impulszeit abgelaufen: Relais ID 3 nach 1 s ausgeschaltet\n"))
        << daemon.stdoutText();
    EXPECT_TRUE(daemon.waitFor([&] { return cardPattern(daemon) == "00000000"; }));

    ASSERT_TRUE(reloadWith(daemon, withPulse(0.5))) << daemon.stdoutText();
    ASSERT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);
    ASSERT_TRUE(daemon.waitForStdout("[⏱️] Impulszeit abgelaufen: Relais ID 3 nach 0.5 s ausgeschaltet\n"))
        << daemon.stdoutText();
    EXPECT_TRUE(daemon.waitFor([&] { return cardPattern(daemon) == "00000000"; }));

    // Only the switchings: the reset, twice on and the pulse's off.
    std::vector<std::string> latched;
    for (const json::object& e : eventsOf(daemon.trace(), "usb_latch"))
        latched.push_back(json::value_to<std::string>(e.at("pattern")));
    EXPECT_EQ(latched, (std::vector<std::string>{"00000000", on, "00000000", on, "00000000"}));
}

}  // namespace
}  // namespace relaisd::e2e
