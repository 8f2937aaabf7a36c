// The automation document as the page, the stream and scripts read it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/automation_json.h"

namespace relaisd {
namespace {

TEST(AutomationJson, GuardsWithTheirStateAndLastReading) {
    GuardView low{"Tiefentladung", "Batterie", 0, true, 11.8, 12.6, 1, false, false, 0, 12.31};
    GuardView high{"Über \"heiß\" <b>", "adc2_ch0", 4, false, 14.5, 14.5, 3, true, true, 7, std::nullopt};
    EXPECT_EQ(guardsJson({low, high}),
              "[{\"name\":\"Tiefentladung\",\"channel\":\"Batterie\",\"channel_index\":0,\"condition\":\"below\","
              "\"threshold\":11.8,\"release\":12.6,\"id\":1,\"action\":\"off\",\"tripped\":false,\"trips\":0,"
              "\"value\":12.31},"
              "{\"name\":\"Über \\\"heiß\\\" \\u003cb\\u003e\",\"channel\":\"adc2_ch0\",\"channel_index\":4,"
              "\"condition\":\"above\",\"threshold\":14.5,\"release\":14.5,\"id\":3,\"action\":\"on\","
              "\"tripped\":true,\"trips\":7,\"value\":null}]");
    EXPECT_EQ(guardsJson({}), "[]");
}

// Both parts are put in verbatim without being checked, as "[{}]" shows, and the document ends
// with a newline.
TEST(AutomationJson, TheDocumentPutsBothPartsSideBySide) {
    EXPECT_EQ(automationDocument("[]", "null"), "{\"guards\":[],\"schedules\":null}\n");
    EXPECT_EQ(automationDocument("[{}]", "{\"next\":null}"), "{\"guards\":[{}],\"schedules\":{\"next\":null}}\n");
}

}  // namespace
}  // namespace relaisd
