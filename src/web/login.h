// The optional login of the web interface: HTTP Basic against the users of
// "web_users", with a memory of recent successes and a per-address
// back-off after failed attempts. Shared by every request; thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace relaisd {

struct LoginLimits {
    std::size_t freeFailures = 5;                         // failures per address before the back-off starts
    std::chrono::seconds firstBackOff{2};                 // then doubling with each further failure
    std::chrono::seconds longestBackOff{300};
    std::chrono::seconds forgetAfter{900};                // quiet time that ends a failure burst
    std::size_t trackedAddresses = 4096;                  // failure records kept at most
    std::size_t rememberedLogins = 64;                    // successful verifications kept at most
};

// NeedsHashing: only a password hash run can tell (asked not to run one).
enum class LoginVerdict { Admitted, Refused, BackOff, NeedsHashing };

struct LoginOutcome {
    LoginVerdict verdict = LoginVerdict::Refused;
    bool maySwitch = false;             // Admitted: the user's "may_switch"
    std::chrono::seconds retryAfter{};  // BackOff: until the address may try again
};

class LoginGate {
public:
    using Clock = std::chrono::steady_clock;

    // password, hash -> match; crypt_r in the daemon (passwordMatches).
    using PasswordCheck = std::function<bool(std::string_view, std::string_view)>;

    explicit LoginGate(std::vector<WebUser> users, LoginLimits limits = {}, PasswordCheck passwordCheck = {});

    // `address` is the client's address (no port); `authorization` the
    // request's Authorization header, if any. Runs crypt_r for credentials it
    // has not verified before; with `mayHash` false (the network thread) it
    // answers NeedsHashing instead. Without credentials the answer is
    // Refused and counts as no failure (a browser always asks without them
    // first).
    LoginOutcome check(std::string_view address, std::optional<std::string_view> authorization,
                       Clock::time_point now = Clock::now(), bool mayHash = true);

private:
    struct Failures {
        std::size_t count = 0;
        Clock::time_point last;
        Clock::time_point blockedUntil;
    };
    struct Remembered {
        std::array<unsigned char, 32> digest;
        std::size_t user;
    };

    std::array<unsigned char, 32> digestOf(std::string_view credentials) const;
    std::optional<std::size_t> verify(std::string_view name, std::string_view password);
    void recordFailure(std::string_view address, std::string_view name, Clock::time_point now);

    const std::vector<WebUser> users_;
    const LoginLimits limits_;
    const PasswordCheck passwordCheck_;
    std::array<unsigned char, 32> key_;  // random per process: the digests mean nothing elsewhere

    std::mutex mutex_;  // guards what follows; never held during crypt_r
    std::deque<Remembered> remembered_;
    std::map<std::string, Failures, std::less<>> failures_;

    std::mutex hashing_;  // one crypt_r at a time: bounds CPU and yescrypt's memory
};

// The login gate in force: none without users. A reload puts another in
// place; a request uses the one in force when it begins.
struct Logins {
    mutable std::mutex lock;
    std::vector<WebUser> users;       // under lock
    std::shared_ptr<LoginGate> gate;  // under lock; none: every client may do everything
};

std::shared_ptr<LoginGate> currentLoginGate(const Logins& logins);

// A new gate for `users` (none when empty). The same users as in force keep
// their gate, and with it the memory of logins and the back-off of failed
// attempts.
void replaceLogins(Logins& logins, std::vector<WebUser> users);

// "127.0.0.1:53412" -> "127.0.0.1", "[::1]:53412" -> "::1".
std::string addressOfPeer(std::string_view peer);

}  // namespace relaisd
