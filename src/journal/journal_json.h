// The journal as JSON: the document of GET /api/journal and the state
// file "<state_dir>/journal.json", which holds the same entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "journal/journal.h"

namespace relaisd {

// {"entries":[...]} with a final line feed, the entries in the order given.
std::string encodeJournalDocument(const std::vector<JournalEntry>& entries);

// "<stateDir>/journal.json"
std::string journalFilePath(const std::string& stateDir);

// {"version":1,"entries":[...]} with a final line feed, newest first.
std::string encodeJournalFile(const std::vector<JournalEntry>& entries);

// The entries of a journal file, newest first. Keys it does not know are
// skipped, and so are entries with a cause it does not know (a later
// version's), so such a file still reads; anything else that is not a
// journal file is an error naming what is wrong.
Result<std::vector<JournalEntry>> decodeJournalFile(std::string_view content);

}  // namespace relaisd
