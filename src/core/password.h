// crypt(3) password hashes as the configuration holds them: which kinds we
// take, and whether a password matches one.
#pragma once

#include <string_view>

#include "core/result.h"

namespace relaisd {

// A complete yescrypt ("$y$...", mkpasswd's default) or sha512-crypt
// ("$6$...", openssl passwd -6) hash; the error text says what is wrong.
// Cheap: looks at the text only, runs no hash.
Status checkPasswordHash(std::string_view hash);

// Runs crypt_r on the password with the hash's settings and compares in
// constant time. Slow on purpose (yescrypt): never call it on a thread that
// serves connections. A password holding a NUL byte never matches.
bool passwordMatches(std::string_view password, std::string_view hash);

}  // namespace relaisd
