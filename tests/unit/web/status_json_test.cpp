/*
 * Checks the JSON encodeStatusDocument writes for a StatusResponse: a fixed key order, no white
 * space, one trailing line feed, and an error when a voltage is not finite.
 */
#include "web/status_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace relaisd {
namespace {

TEST(EncodeStatusDocument, KeysInOrderCompactWithLineFeed) {
    StatusResponse doc;
    doc.V1 = 12;
    doc.V2 = 0.30000000000000004;
    doc.V3 = -0.0;
    doc.V4 = 1e-7;
    doc.V5 = 230.5;
    doc.Names = {"Batterie", "Solar <1>", "Wind", "Netz", "Öl"};
    doc.Relais = {{1, "Hauptschalter", true}, {-2, "Reserve \"A\"", false}};
    doc.Version = "0.2.2";
    doc.BuildDate = "null";
    Result<std::string> body = encodeStatusDocument(doc);
    ASSERT_TRUE(body.ok());
    // Doubles use the shortest text that reads back exactly, and negative zero keeps its sign. In
    // strings, '<' and '>' become Unicode escapes while non-ASCII text stays raw.
    EXPECT_EQ(*body,
              R"({"v1":12,"v2":0.30000000000000004,"v3":-0,"v4":1e-7,"v5":230.5,)"
              R"("names":["Batterie","Solar \u003c1\u003e","Wind","Netz","Öl"],)"
              R"("relais":[{"id":1,"name":"Hauptschalter","state":true},{"id":-2,"name":"Reserve \"A\"","state":false}],)"
              R"("version":"0.2.2","build_date":"null"})"
              "\n");
}

TEST(EncodeStatusDocument, EmptyListsAreEmptyArrays) {
    Result<std::string> body = encodeStatusDocument(StatusResponse{});
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, R"({"v1":0,"v2":0,"v3":0,"v4":0,"v5":0,"names":[],"relais":[],"version":"","build_date":""})"
                     "\n");
}

TEST(EncodeStatusDocument, NonFiniteVoltageNamesTheChannel) {
    StatusResponse doc;
    doc.V4 = std::numeric_limits<double>::infinity();
    doc.V5 = std::nan("");
    Result<std::string> body = encodeStatusDocument(doc);
    // V4 and V5 are both non-finite, but only V4 is reported, as channel 3. Below, V1 is reported
    // as channel 0, so the channel number is the field number minus one.
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().text, "Spannung von Kanal 3 ist nicht endlich");

    StatusResponse nan;
    nan.V1 = -std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(encodeStatusDocument(nan).error().text, "Spannung von Kanal 0 ist nicht endlich");
}

}  // namespace
}  // namespace relaisd
