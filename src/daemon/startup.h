// The daemon's eight startup stages, then the web server until it fails.
#pragma once

#include <functional>

namespace relaisd {

// Runs stages 1 to 8 and never returns: the process ends through the fatal
// stop or the stop path. `openConverters` is stage 4 (initAdsDevices for the
// daemon; the benchmark build answers the converters from memory).
[[noreturn]] void runDaemon(const std::function<void()>& openConverters);

}  // namespace relaisd
