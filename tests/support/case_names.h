// Readable names for parameterised cases: "<index>_<what the case is>", kept
// to the letters, digits and underscores a test name may hold, so CTest lists
// "Errors/BusOpenFailure.ExplainsWhy/1_EACCES" rather than a byte dump.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace relaisd::testing_names {

// `what` with every character a test name may not hold turned into '_'.
inline std::string testName(std::string_view what) {
    std::string name(what);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

inline std::string caseName(std::size_t index, std::string_view what) {
    std::string name = std::to_string(index);
    bool gap = true;
    for (char c : what) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap) name += '_';
            name += c;
            gap = false;
        } else {
            gap = true;
        }
        if (name.size() >= 48) break;
    }
    return name;
}

// A name generator for INSTANTIATE_TEST_SUITE_P from a function that says
// what a case is.
template <typename Describe>
auto namedBy(Describe describe) {
    return [describe](const auto& info) { return caseName(info.index, describe(info.param)); };
}

}  // namespace relaisd::testing_names
