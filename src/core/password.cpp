/*
 * Checks that a configured crypt(3) hash is a complete yescrypt or sha512-crypt string by
 * splitting it at '$' and testing part count, kind, salt and digest length, then asks libcrypt
 * whether it accepts the settings. Matching hashes the password with crypt_r, using the stored
 * hash as the setting, and compares the output in constant time, then wipes the scratch area and
 * the copy of the key.
 */
#include "core/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace relaisd {
namespace {

bool isCryptBase64(std::string_view text) {
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '/';
        if (!ok) return false;
    }
    return true;
}

// Every '$' ends a part, so a leading '$' yields an empty first part: "$6$salt$digest" gives "",
// "6", "salt", "digest"; text without '$' gives one part.
std::vector<std::string_view> splitAtDollar(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t dollar = text.find('$');
        parts.push_back(text.substr(0, dollar));
        if (dollar == std::string_view::npos) return parts;
        text.remove_prefix(dollar + 1);
    }
}

}  // namespace

Status checkPasswordHash(std::string_view hash) {
    const std::string kinds = "yescrypt (\"$y$...\", mkpasswd) oder sha512-crypt (\"$6$...\", openssl passwd -6)";
    if (hash.empty()) return makeError("fehlt; erwartet wird ein Hash " + kinds);
    const std::vector<std::string_view> parts = splitAtDollar(hash);
    // "", kind, [settings,] salt, digest
    const bool yescrypt = parts.size() == 5 && parts[1] == "y";
    // sha512-crypt has four parts, or five when the third is a "rounds=" setting; yescrypt must
    // have five because its parameters fill the third.
    const bool sha512 = (parts.size() == 4 || parts.size() == 5) && parts[1] == "6" && parts[0].empty() &&
                        (parts.size() == 4 || parts[2].substr(0, 7) == "rounds=");
    if (!parts[0].empty() || !(yescrypt || sha512))
        return makeError("ist kein unterstützter Hash; erwartet wird " + kinds);
    const std::string_view salt = parts[parts.size() - 2];
    const std::string_view digest = parts.back();
    // Digest lengths in crypt base64: 43 characters for yescrypt, 86 for sha512-crypt.
    const size_t digestLength = yescrypt ? 43 : 86;
    if (salt.empty() || digest.size() != digestLength || !isCryptBase64(digest))
        return makeError("ist unvollständig oder beschädigt (Salz oder Prüfsumme fehlt); erwartet wird " + kinds);
    if (crypt_checksalt(std::string(hash).c_str()) != CRYPT_SALT_OK)
        return makeError("hat Einstellungen, die libcrypt nicht annimmt; erwartet wird " + kinds);
    return {};
}

bool passwordMatches(std::string_view password, std::string_view hash) {
    // crypt_r takes a C string, so an embedded NUL would cut the password short; such input is
    // refused.
    if (password.find('\0') != std::string_view::npos) return false;
    const std::string key(password);
    const std::string setting(hash);
    // 32 KiB of scratch: on the heap, not on a worker's stack.
    auto scratch = std::make_unique<crypt_data>();
    std::memset(scratch.get(), 0, sizeof(crypt_data));
    const char* result = crypt_r(key.c_str(), setting.c_str(), scratch.get());
    // A result starting with '*' is libcrypt's failure token, not a hash.
    if (result == nullptr || result[0] == '*') return false;
    const size_t length = std::strlen(result);
    // Lengths are checked first because CRYPTO_memcmp compares only the given length; its run time
    // does not depend on where the bytes differ.
    const bool match = length == hash.size() && CRYPTO_memcmp(result, hash.data(), length) == 0;
    OPENSSL_cleanse(scratch.get(), sizeof(crypt_data));
    OPENSSL_cleanse(const_cast<char*>(key.data()), key.size());
    return match;
}

}  // namespace relaisd
