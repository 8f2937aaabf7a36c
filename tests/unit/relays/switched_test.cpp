// What the relay rules report to their watcher, and the conditional switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "relay_entry.h"
#include "relays/switching.h"

namespace relaisd {
namespace {

struct Reports {
    std::vector<std::string> seen;

    RelayOutputs outputs() {
        RelayOutputs o;
        o.updateCard = [] { return Status{}; };
        o.driveMainSwitch = [](Level) { return Status{}; };
        o.print = [](std::string_view) {};
        o.switched = [this](const RelaisConf& r, const SwitchCause*) {
            seen.push_back(std::to_string(r.ID) + (r.State ? " on" : " off") + (r.HeldBy.empty() ? "" : " held"));
        };
        return o;
    }
};

TEST(Switched, EveryChangeAndEveryHoldIsReported) {
    config.Relais = {relay(1, false), relay(3, true), relay(4, false), relay(5, false)};
    Reports r;
    toggleRelais(4, r.outputs());  // exclusive mode: 3 goes off, 5 was off already
    toggleRelais(1, r.outputs());
    setRelais(1, true, r.outputs());  // already on: nothing
    holdRelais(4, true, "Heiß", r.outputs());
    toggleRelais(4, r.outputs());  // refused: nothing changed
    releaseRelais(4, "Heiß", std::nullopt, r.outputs());
    EXPECT_EQ(r.seen, (std::vector<std::string>{"4 on", "3 off", "1 on", "4 on held", "4 on"}));

    // A failed drive changes nothing and reports nothing.
    RelayOutputs failing = r.outputs();
    failing.driveMainSwitch = [](Level) -> Status { return makeError("kaputt"); };
    failing.print = [](std::string_view) {};
    toggleRelais(1, failing);
    EXPECT_EQ(r.seen.size(), 5u);
    config.Relais.clear();
}

TEST(Switched, ConditionalSwitchAsksOnlyWhenThereIsSomethingToDo) {
    config.Relais = {relay(1, false), relay(4, true)};
    Reports r;
    int asked = 0;
    auto no = [&asked] {
        ++asked;
        return false;
    };
    auto yes = [&asked] {
        ++asked;
        return true;
    };
    EXPECT_FALSE(setRelaisIf(1, false, yes, r.outputs()));  // already off
    EXPECT_FALSE(setRelaisIf(7, false, yes, r.outputs()));  // no such relay
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(setRelaisIf(4, false, no, r.outputs()));
    EXPECT_TRUE(config.Relais[1].State);
    EXPECT_TRUE(setRelaisIf(4, false, yes, r.outputs()));
    EXPECT_FALSE(config.Relais[1].State);

    // Refused by a hold: asked, but not switched.
    config.Relais[1].State = true;
    config.Relais[1].HeldBy = {"Heiß"};
    config.Relais[1].HeldState = true;
    EXPECT_FALSE(setRelaisIf(4, false, yes, r.outputs()));
    EXPECT_TRUE(config.Relais[1].State);
    EXPECT_EQ(asked, 3);
    config.Relais.clear();
}

}  // namespace
}  // namespace relaisd
