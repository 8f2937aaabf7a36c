// What the web side counts for /metrics: the transport's connections and
// every answer by route and status. Atomics only: the network thread, the
// workers and the handshake threads write them, a /metrics request reads
// them, nobody waits.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "http/listener.h"
#include "web/router.h"

namespace relaisd {

struct RequestCounters {
    static constexpr int firstStatus = 100;
    static constexpr int statuses = 500;  // 100 to 599
    static constexpr int routes = static_cast<int>(RouteKind::BadRequest) + 1;

    // Statuses outside 100..599 are not counted; we never send them.
    void count(RouteKind route, int status) {
        const int row = static_cast<int>(route);
        const int column = status - firstStatus;
        if (row < 0 || row >= routes || column < 0 || column >= statuses) return;
        byRouteAndStatus[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)].fetch_add(
            1, std::memory_order_relaxed);
    }

    std::array<std::array<std::atomic<std::uint64_t>, statuses>, routes> byRouteAndStatus{};
};

// The "route" label of a request counter.
std::string_view routeLabel(RouteKind route);

struct WebCounters {
    TransportCounters transport;
    RequestCounters requests;
};

}  // namespace relaisd
