/*
 * Turns each sampler round's error list into at most one log line, keeping the state of a run of
 * failing rounds in failedReads and failedRounds.
 */
#include "adc/read_failure_log.h"

namespace relaisd {

std::optional<std::string> ReadFailureLog::noteRound(const std::vector<std::string>& errors) {
    if (errors.empty()) {
        if (failedRounds == 0) return std::nullopt;
        // A round that ends a run reports the totals and resets both counts, for example 7 reads
        // in 3 rounds.
        std::string line = "[✅] Abtastung: alle Kanäle werden wieder gelesen (" + std::to_string(failedReads) +
                           " Lesefehler in " + std::to_string(failedRounds) +
                           (failedRounds == 1 ? " Durchgang)\n" : " Durchgängen)\n");
        failedReads = 0;
        failedRounds = 0;
        return line;
    }
    const bool begins = failedRounds == 0;
    failedReads += errors.size();
    ++failedRounds;
    // Only the round that starts a run prints; later failing rounds just add to the counts.
    if (!begins) return std::nullopt;
    std::string line = "[⚠️] Abtastung: " + errors.front();
    // The other failures of that round are only counted by number in the line.
    if (errors.size() == 2) line += " (und 1 weiterer Kanal)";
    if (errors.size() > 2) line += " (und " + std::to_string(errors.size() - 1) + " weitere Kanäle)";
    return line + "; weitere Lesefehler werden nur gezählt, bis wieder alle Kanäle gelesen werden\n";
}

}  // namespace relaisd
