// The login gate: Basic credentials against crypt(3) hashes, the memory of
// verified credentials, and the per-address back-off with its log line.
#include <gtest/gtest.h>

#include <crypt.h>

#include <string>
#include <vector>

#include "core/password.h"
#include "web/login.h"

namespace relaisd {
namespace {

using namespace std::chrono_literals;
using Clock = LoginGate::Clock;

// Standard padded base64 for building Basic headers: bits collects the input eight bits at a time,
// and each full six-bit group becomes a letter. Only the low bits are ever read, so high bits lost
// to the unsigned shift do no harm.
std::string base64(std::string_view text) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : text) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 63];
        }
    }
    // Leftover bits are padded with zeros to make one last letter. For two bytes, 16 bits give two
    // letters plus four bits, so a third letter and one '=' follow.
    if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return out;
}

std::string basic(std::string_view name, std::string_view password) {
    return "Basic " + base64(std::string(name) + ":" + std::string(password));
}

// Makes a real crypt(3) hash with a fresh setting for the given method prefix. Cost 0 asks
// libxcrypt for its default, and the zeroed crypt_data is crypt_r's work area.
std::string hashOf(const char* password, const char* prefix) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting), nullptr) << prefix;
    crypt_data scratch{};
    return crypt_r(password, setting, &scratch);
}

TEST(PasswordHash, YescryptAndSha512MatchOnlyTheirPassword) {
    for (const char* prefix : {"$y$", "$6$"}) {
        const std::string hash = hashOf("Geheim 1", prefix);
        EXPECT_TRUE(checkPasswordHash(hash).ok()) << hash;
        EXPECT_TRUE(passwordMatches("Geheim 1", hash)) << hash;
        EXPECT_FALSE(passwordMatches("Geheim 2", hash)) << hash;
        std::string altered = hash;
        // Changing the digest's last character keeps the shape of a hash but must stop it from
        // matching.
        altered.back() = altered.back() == 'a' ? 'b' : 'a';
        EXPECT_FALSE(passwordMatches("Geheim 1", altered)) << altered;
        // Ten bytes with a NUL inside: matching must compare the whole view rather than stop at
        // the NUL as a C string would.
        EXPECT_FALSE(passwordMatches(std::string_view("Geheim 1\0x", 10), hash)) << "a NUL cuts nothing off";
    }
}

// Only complete yescrypt or SHA-512 hashes pass. Other methods, bare settings, an empty salt, a
// digest cut short or a trailing space are all refused.
TEST(PasswordHash, RefusesWhatIsNoCompleteStrongHash) {
    const std::string sha512 = hashOf("x", "$6$");
    const char* refused[] = {
        "",
        "geheim",                         // a plain password
        "$1$abc$Kb85XxsXB.VXinPhbS4431",  // MD5-crypt
        "abzlUXK5ed5rs",                  // DES
        "$2b$10$abcdefghijklmnopqrstuuj7m4XYqbm74SxoBcXyw8to0CQ061DVG",  // bcrypt: not taken
        "$6$saltsalt",                    // a setting without its digest
        "$y$j9T$abcdefghijklmnopqrstuv",
        "$y$j9T$$35/RtcSpQnsp9pKBilplwTCR/Z6e.uNV.3aZKZzHYd6",  // empty salt
    };
    for (const char* hash : refused) EXPECT_FALSE(checkPasswordHash(hash).ok()) << hash;
    EXPECT_FALSE(checkPasswordHash(sha512.substr(0, sha512.size() - 1)).ok()) << "digest cut short";
    EXPECT_FALSE(checkPasswordHash(sha512 + " ").ok()) << "trailing space";
}

class Login : public ::testing::Test {
protected:
    // Two users, and only anna may switch. The verifier counts its calls in hashRuns, so tests can
    // tell a remembered credential from a fresh hash run.
    LoginGate gate{{{"anna", "hash-anna", true}, {"gast", "hash-gast", false}},
                   LoginLimits{},
                   [this](std::string_view password, std::string_view hash) {
                       ++hashRuns;
                       return (hash == "hash-anna" && password == "richtig") ||
                              (hash == "hash-gast" && password == "gast:pw");
                   }};
    int hashRuns = 0;
    // Every check takes the time as an argument, so the tests move the clock only by adding to t0.
    Clock::time_point t0 = Clock::now();
};

TEST_F(Login, CredentialsDecideAndVerifiedOnesAreRemembered) {
    // A request without credentials is refused without running the verifier.
    EXPECT_EQ(gate.check("10.0.0.1", std::nullopt, t0).verdict, LoginVerdict::Refused);
    EXPECT_EQ(hashRuns, 0);

    LoginOutcome anna = gate.check("10.0.0.1", basic("anna", "richtig"), t0);
    EXPECT_EQ(anna.verdict, LoginVerdict::Admitted);
    EXPECT_TRUE(anna.maySwitch);
    EXPECT_EQ(anna.user, "anna");
    // A password may hold a colon: only the first one ends the name.
    LoginOutcome gast = gate.check("10.0.0.1", basic("gast", "gast:pw"), t0);
    EXPECT_EQ(gast.verdict, LoginVerdict::Admitted);
    EXPECT_FALSE(gast.maySwitch);
    EXPECT_EQ(gast.user, "gast");
    EXPECT_EQ(hashRuns, 2);
    // A remembered pair admits from a new address too; the count checked below stays at two.
    EXPECT_EQ(gate.check("10.0.0.2", basic("gast", "gast:pw"), t0).user, "gast") << "remembered: the same user";

    // A page polling every second pays for no further hash runs, from any address.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(gate.check("10.0.0.9", basic("anna", "richtig"), t0).verdict, LoginVerdict::Admitted);
    EXPECT_EQ(hashRuns, 2);

    const std::string refused[] = {
        basic("anna", "falsch"),
        basic("Anna", "richtig"),   // names compare exactly
        basic("anna", "richtig "),
        basic("niemand", "richtig"),
        basic("gast", "gast"),
        "Bearer abc",
        "Basic",
        "Basic !!!!",
        "Basic " + base64("annarichtig"),  // no colon
        "Basicx " + base64("anna:richtig"),
    };
    for (const std::string& header : refused) {
        // Each header meets a fresh gate, so earlier failures never reach the back-off and nothing
        // remembered by the fixture gate can admit it.
        LoginGate fresh{{{"anna", "hash-anna", true}}, LoginLimits{}, [](std::string_view p, std::string_view) { return p == "richtig"; }};
        EXPECT_EQ(fresh.check("10.0.0.2", header, t0).verdict, LoginVerdict::Refused) << header;
    }
    // Back on the fixture gate, anna's pair is already remembered, so a header that parses is
    // admitted.
    EXPECT_EQ(gate.check("10.0.0.3", "basic   " + base64("anna:richtig") + " ", t0).verdict, LoginVerdict::Admitted)
        << "scheme in any case, spaces around the token";
}

TEST_F(Login, FailuresBackOffPerAddressAndLogOncePerBurst) {
    ::testing::internal::CaptureStderr();
    // Four free failures, the fifth starts the back-off: 2 s, then doubling.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gate.check("10.0.0.1", basic("anna", "geheim123"), t0).verdict, LoginVerdict::Refused);
    LoginOutcome fifth = gate.check("10.0.0.1", basic("anna", "geheim123"), t0);
    EXPECT_EQ(fifth.verdict, LoginVerdict::BackOff);
    EXPECT_EQ(fifth.retryAfter, 2s);
    const int runs = hashRuns;
    // While it lasts even the right password is not tried, and requests without credentials get the back-off too.
    EXPECT_EQ(gate.check("10.0.0.1", basic("anna", "richtig"), t0 + 1s).verdict, LoginVerdict::BackOff);
    // Half a second remains here and retryAfter comes back as 1 s, so the remaining wait is
    // rounded up to whole seconds.
    EXPECT_EQ(gate.check("10.0.0.1", std::nullopt, t0 + 1500ms).retryAfter, 1s);
    EXPECT_EQ(hashRuns, runs);
    // Another address is not affected.
    EXPECT_EQ(gate.check("10.0.0.2", basic("anna", "richtig"), t0 + 1s).verdict, LoginVerdict::Admitted);

    LoginOutcome sixth = gate.check("10.0.0.1", basic("anna", "geheim123"), t0 + 2s);
    EXPECT_EQ(sixth.verdict, LoginVerdict::BackOff);
    EXPECT_EQ(sixth.retryAfter, 4s);
    Clock::time_point t = t0 + 6s;
    for (int i = 0; i < 10; ++i) {  // grows to the longest back-off and stays there
        LoginOutcome o = gate.check("10.0.0.1", basic("anna", "geheim123"), t);
        ASSERT_EQ(o.verdict, LoginVerdict::BackOff);
        // Each step waits out the back-off exactly, so every failure lands on the first allowed
        // instant: 8, 16, 32, 64, 128 and 256 s, then 300 s.
        t += o.retryAfter;
    }
    EXPECT_EQ(gate.check("10.0.0.1", basic("anna", "x"), t).retryAfter, 300s);
    std::string logged = ::testing::internal::GetCapturedStderr();

    // The whole burst, dozens of refusals and back-offs, leaves one line naming the address and
    // the quoted user, but never the password.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(logged.find("10.0.0.1"), std::string::npos) << logged;
    EXPECT_NE(logged.find("\"anna\""), std::string::npos) << logged;
    EXPECT_EQ(logged.find("geheim123"), std::string::npos) << "never the password: " << logged;

    // A success after the back-off clears the address; a quiet quarter of an
    // hour ends a burst, and the next failure is logged again.
    t += 300s;
    EXPECT_EQ(gate.check("10.0.0.1", basic("anna", "richtig"), t).verdict, LoginVerdict::Admitted);
    ::testing::internal::CaptureStderr();
    // After the success the count starts over. Four failures are refused again without back-off,
    // and the first of them logs a new burst.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gate.check("10.0.0.1", basic("anna", "y"), t).verdict, LoginVerdict::Refused);
    // Fifteen quiet minutes end that burst. This fifth failure is refused rather than backed off,
    // and it logs the second line.
    EXPECT_EQ(gate.check("10.0.0.1", basic("anna", "y"), t + 15min).verdict, LoginVerdict::Refused);
    logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
}

TEST_F(Login, NamesInTheLogLineCannotForgeLines) {
    ::testing::internal::CaptureStderr();
    gate.check("10.0.0.1", basic("x\n2026/01/01 fake\"", "p"), t0);  // a name ends at its first colon
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    // The newline and the quote in the name appear as \x0a and \x22 escapes inside the quotes, so
    // the log stays one line.
    EXPECT_NE(logged.find("\"x\\x0a2026/01/01 fake\\x22\""), std::string::npos) << logged;
}

// addressOfPeer drops the port and, for IPv6, the brackets, keeping a zone suffix such as %eth0.
TEST(LoginPeer, AddressWithoutPort) {
    EXPECT_EQ(addressOfPeer("127.0.0.1:53412"), "127.0.0.1");
    EXPECT_EQ(addressOfPeer("[::1]:53412"), "::1");
    EXPECT_EQ(addressOfPeer("[fe80::1%eth0]:1"), "fe80::1%eth0");
}

}  // namespace
}  // namespace relaisd
