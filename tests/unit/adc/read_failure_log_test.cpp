// The sampler's read failures: one line when a run of failing rounds
// begins, one with the count when a round reads every channel again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adc/read_failure_log.h"

namespace relaisd {
namespace {

TEST(ReadFailureLog, ARunOfFailuresIsToldInTwoLines) {
    const std::string eio = "Fehler beim Lesen von Kanal 0: I2C: Input/output error";
    const std::vector<std::string> allFive(5, eio);
    const struct {
        std::vector<std::string> errors;
        const char* line;  // nullptr: nothing printed
    } rounds[] = {
        {{}, nullptr},  // good rounds say nothing
        {allFive,
         "[⚠️] Abtastung: Fehler beim Lesen von Kanal 0: I2C: Input/output error (und 4 weitere Kanäle); "
         "weitere Lesefehler werden nur gezählt, bis wieder alle Kanäle gelesen werden\n"},
        {allFive, nullptr},
        {{eio}, nullptr},  // still one run while any channel fails
        {{}, "[✅] Abtastung: alle Kanäle werden wieder gelesen (11 Lesefehler in 3 Durchgängen)\n"},
        {{}, nullptr},
        {{eio, eio},
         "[⚠️] Abtastung: Fehler beim Lesen von Kanal 0: I2C: Input/output error (und 1 weiterer Kanal); "
         "weitere Lesefehler werden nur gezählt, bis wieder alle Kanäle gelesen werden\n"},
        {{}, "[✅] Abtastung: alle Kanäle werden wieder gelesen (2 Lesefehler in 1 Durchgang)\n"},
    };
    ReadFailureLog log;
    int n = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE(++n);
        const std::optional<std::string> line = log.noteRound(round.errors);
        if (round.line == nullptr)
            EXPECT_FALSE(line) << *line;
        else
            EXPECT_EQ(line, round.line);
    }
}

}  // namespace
}  // namespace relaisd
