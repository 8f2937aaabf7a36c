/*
 * Decides whether a request may proceed. check first refuses an address still in back-off, then
 * parses the Basic header and looks the credentials up among keyed digests of earlier successes.
 * Only when none matches does it run the password check, under a lock that lets one run at a time.
 * Failures are counted per address in a bounded map, where a quiet time ends a burst and each new
 * burst logs one line. mutex_ guards the memory and the failure records and is released before any
 * hashing, and Logins holds the gate in force, which replaceLogins swaps under its own lock.
 */
#include "web/login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "core/log.h"
#include "core/password.h"
#include "text/ascii.h"

namespace relaisd {
namespace {

// The standard alphabet maps to 0..63; padding and any other byte give -1, which makes
// decodeBase64 reject the whole text.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64, padding optional; nullopt on any other byte.
std::optional<std::string> decodeBase64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Four characters carry three bytes, so a remainder of 1 leaves fewer than 8 bits for the last
    // byte and cannot be valid, while remainders of 2 or 3 give one or two bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = base64Value(c);
        if (v < 0) return std::nullopt;
        // Collects 6 bits per character and emits a byte whenever 8 are pending; for "YQ", Y=24
        // and Q=16 give 1552 after 12 bits, and 1552>>4 = 97, one byte 'a', with the 4 leftover
        // bits dropped.
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// "Basic <base64 of name:password>"; the decoded "name:password", or nullopt.
std::optional<std::string> basicCredentials(std::string_view header) {
    constexpr std::string_view kScheme = "Basic";
    // The scheme matches in any case but must be followed by a space, so "Basic" alone or
    // "Basicxyz" is no credential at all.
    if (header.size() <= kScheme.size() || !equalsIgnoringCase(header.substr(0, kScheme.size()), kScheme) ||
        header[kScheme.size()] != ' ')
        return std::nullopt;
    std::string_view token = header.substr(kScheme.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    auto decoded = decodeBase64(token);
    // Without a colon there is no name/password split; check later splits at the first colon, so a
    // password may itself contain colons.
    if (!decoded || decoded->find(':') == std::string::npos) return std::nullopt;
    return decoded;
}

// A user name as the client sent it, safe for one log line.
std::string printableName(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Only the first 64 bytes are shown, with "..." after a longer name, so one client cannot
    // flood the log line.
    for (char ch : name.substr(0, 64)) {
        const auto c = static_cast<unsigned char>(ch);
        // Control bytes, DEL, the quote and the backslash become \xNN, so a newline turns into
        // \x0a and a name can neither break the line nor end the quoted field early.
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    if (name.size() > 64) out += "...";
    return out;
}

// Rounds a remaining block time up to whole seconds, so 1.2 s left becomes 2 s rather than 1; a
// negative rest counts as zero.
std::chrono::seconds roundUp(LoginGate::Clock::duration d) {
    return std::chrono::ceil<std::chrono::seconds>(std::max(d, LoginGate::Clock::duration::zero()));
}

}  // namespace

LoginGate::LoginGate(std::vector<WebUser> users, LoginLimits limits, PasswordCheck passwordCheck)
    : users_(std::move(users)),
      limits_(limits),
      passwordCheck_(passwordCheck ? std::move(passwordCheck) : PasswordCheck(passwordMatches)) {
    // Without a key the remembered digests could be predicted, so construction fails instead of
    // going on with an unset key.
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1)
        throw std::runtime_error("no random bytes for the login digest key");
}

// HMAC-SHA256 of the whole decoded "name:password" under the per-process key; only this digest is
// stored, never the password.
std::array<unsigned char, 32> LoginGate::digestOf(std::string_view credentials) const {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size(), digest.data(), &length);
    return digest;
}

std::optional<std::size_t> LoginGate::verify(std::string_view name, std::string_view password) {
    // Held for the entire check, including the dummy run below, so concurrent logins queue here
    // instead of hashing in parallel.
    std::lock_guard hashing(hashing_);
    for (std::size_t i = 0; i < users_.size(); ++i)
        if (users_[i].Name == name) return passwordCheck_(password, users_[i].PasswordHash) ? std::optional(i) : std::nullopt;
    // An unknown name costs as much as a wrong password, so timing does not tell names apart.
    if (!users_.empty()) passwordCheck_(password, users_.front().PasswordHash);
    return std::nullopt;
}

// Logging happens after the lock is released, and only for the first failure of a burst, so
// repeated attempts from one address produce a single line until forgetAfter of quiet.
void LoginGate::recordFailure(std::string_view address, std::string_view name, Clock::time_point now) {
    bool newBurst = false;
    {
        std::lock_guard lock(mutex_);
        auto entry = failures_.find(address);
        if (entry == failures_.end()) {
            // A full table first drops records that have been quiet for forgetAfter and are no
            // longer blocked; if that frees nothing, the record with the oldest last failure goes.
            if (failures_.size() >= limits_.trackedAddresses) {
                std::erase_if(failures_, [&](const auto& kv) {
                    return now - kv.second.last >= limits_.forgetAfter && now >= kv.second.blockedUntil;
                });
            }
            if (failures_.size() >= limits_.trackedAddresses) {
                failures_.erase(std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
                    return a.second.last < b.second.last;
                }));
            }
            entry = failures_.emplace(std::string(address), Failures{}).first;
        }
        Failures& f = entry->second;
        // A failure after forgetAfter of quiet starts a new burst from count 0, so an old block
        // does not keep growing.
        if (f.count > 0 && now - f.last >= limits_.forgetAfter) f = Failures{};
        newBurst = f.count == 0;
        ++f.count;
        f.last = now;
        if (f.count >= limits_.freeFailures) {
            // With the defaults, the 5th failure blocks for 2 s, the 6th for 4 s and the 8th for
            // 16 s, capped at 300 s; the cap of 20 doublings keeps the shift far below the width
            // of long long.
            const std::size_t doublings = std::min<std::size_t>(f.count - limits_.freeFailures, 20);
            f.blockedUntil = now + std::min<std::chrono::seconds>(limits_.firstBackOff * (1LL << doublings), limits_.longestBackOff);
        }
    }
    if (newBurst) {
        logLine("Web-Anmeldung fehlgeschlagen von " + std::string(address) + " (Benutzer \"" + printableName(name) +
                "\"); weitere Fehlversuche von dort werden erst nach " +
                std::to_string(limits_.forgetAfter.count() / 60) + " Minuten Ruhe wieder gemeldet");
    }
}

LoginOutcome LoginGate::check(std::string_view address, std::optional<std::string_view> authorization,
                              Clock::time_point now, bool mayHash) {
    auto backOff = [&]() -> std::optional<LoginOutcome> {
        std::lock_guard lock(mutex_);
        auto entry = failures_.find(address);
        if (entry == failures_.end() || now >= entry->second.blockedUntil) return std::nullopt;
        return LoginOutcome{LoginVerdict::BackOff, false, roundUp(entry->second.blockedUntil - now)};
    };
    // The back-off applies before credentials are looked at, so even correct ones are refused
    // while the address is blocked.
    if (auto blocked = backOff()) return *blocked;
    if (!authorization) return LoginOutcome{};

    std::optional<std::string> credentials = basicCredentials(*authorization);
    if (!credentials) {
        // A malformed header counts as a failure with an empty name.
        recordFailure(address, "", now);
        // Checked again so that the failure which starts a block already answers BackOff with its
        // retry time.
        return backOff().value_or(LoginOutcome{});
    }
    const std::array<unsigned char, 32> digest = digestOf(*credentials);
    {
        std::lock_guard lock(mutex_);
        std::optional<std::size_t> known;
        // No early exit: the scan costs the same wherever, or whether, a match sits, and the last
        // match wins.
        for (const Remembered& r : remembered_)  // every entry, each in constant time
            if (CRYPTO_memcmp(r.digest.data(), digest.data(), digest.size()) == 0) known = r.user;
        if (known) {
            // A success clears the address's failure record, so its next mistakes start a fresh
            // burst.
            if (auto entry = failures_.find(address); entry != failures_.end()) failures_.erase(entry);
            return LoginOutcome{LoginVerdict::Admitted, users_[*known].MaySwitch, {}};
        }
    }

    // The caller is expected to ask again on a thread that may hash; the cleansed copy is only
    // this local one.
    if (!mayHash) {
        OPENSSL_cleanse(credentials->data(), credentials->size());
        return LoginOutcome{LoginVerdict::NeedsHashing, false, {}};
    }
    const size_t colon = credentials->find(':');
    const std::string_view name = std::string_view(*credentials).substr(0, colon);
    const std::optional<std::size_t> user = verify(name, std::string_view(*credentials).substr(colon + 1));
    if (!user) {
        recordFailure(address, name, now);
        OPENSSL_cleanse(credentials->data(), credentials->size());
        return backOff().value_or(LoginOutcome{});
    }
    OPENSSL_cleanse(credentials->data(), credentials->size());
    std::lock_guard lock(mutex_);
    // The memory is first in, first out: when full, the oldest success is forgotten and must hash
    // again on its next use.
    if (remembered_.size() >= limits_.rememberedLogins) remembered_.pop_front();
    remembered_.push_back(Remembered{digest, *user});
    if (auto entry = failures_.find(address); entry != failures_.end()) failures_.erase(entry);
    return LoginOutcome{LoginVerdict::Admitted, users_[*user].MaySwitch, {}};
}

// For a bracketed form everything between the brackets is returned; otherwise the part before the
// last colon, and a peer without any colon comes back whole.
std::string addressOfPeer(std::string_view peer) {
    if (!peer.empty() && peer.front() == '[') {
        const size_t close = peer.find(']');
        return std::string(peer.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(peer.substr(0, peer.rfind(':')));
}

std::shared_ptr<LoginGate> currentLoginGate(const Logins& logins) {
    std::lock_guard hold(logins.lock);
    return logins.gate;
}

void replaceLogins(Logins& logins, std::vector<WebUser> users) {
    std::shared_ptr<LoginGate> previous;
    {
        std::lock_guard hold(logins.lock);
        // The same users keep the current gate with its memory and back-off; no users and no gate
        // is already the state wanted.
        if (logins.gate && users == logins.users) return;
        if (!logins.gate && users.empty()) return;
    }
    // Made outside the lock: requests go on with the gate in force meanwhile.
    auto next = users.empty() ? nullptr : std::make_shared<LoginGate>(users);
    std::lock_guard hold(logins.lock);
    logins.users = std::move(users);
    // previous was declared before hold, so the replaced gate is released after the lock is, and
    // only when no request still holds it.
    previous = std::exchange(logins.gate, std::move(next));
}

}  // namespace relaisd
