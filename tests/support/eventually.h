// Waits for a condition another thread makes true: polled every 5 ms for
// about 5 s, then asked once more.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace relaisd {

inline bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace relaisd
