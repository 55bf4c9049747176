#pragma once

// Finds the SIP extension and its password in the account preferences, which keep them under
// different keys and at different depths depending on the account. Qt-free, pure functions: any
// thread may call them.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kalto::windows_json {
struct Value;
}

namespace kalto::windows_provisioning {

struct SipCredentials {
    std::string user;
    std::string password;
    bool passwordFound = false;
    bool usedFallbackPassword = false;
    // False when the text was not one well-formed JSON document; every other member then keeps
    // its initial value.
    bool parsed = true;
};

// Searched in exactly this order; keys compare as exact bytes.
inline constexpr std::array<std::string_view, 18> SipUserAliases{
    "userNumbersip", "user_numbersip",  "userNumberSip",   "user_number_sip", "numbersip",
    "numberSip",     "number_sip",      "sip_username",    "sipUsername",     "sip_user",
    "sipUser",       "username",        "ramal",           "ramalNumber",     "ramal_number",
    "extension",     "extensionNumber", "extension_number"};

inline constexpr std::array<std::string_view, 25> SipPasswordAliases{
    "userSipPassword",   "user_sip_password", "userSipPass",    "user_sip_pass",      "userPasswordSip",
    "user_password_sip", "sip_password",      "sipPassword",    "sip_password_plain", "sipPasswordPlain",
    "passwordsip",       "passwordSip",       "sipPass",        "sip_pass",           "sipSecret",
    "sip_secret",        "ramalPassword",     "ramal_password", "extensionPassword",  "extension_password",
    "authPassword",      "auth_password",     "senhaSip",       "senha_sip",          "sipSenha"};

// Objects that hold a nested password.
inline constexpr std::array<std::string_view, 9> SipContainerAliases{
    "sip",       "sipAccount",   "sip_account", "softphoneConfig", "extensionData",
    "ramalData", "phoneAccount", "telephony",   "telefonia"};

// Searched inside a container only.
inline constexpr std::array<std::string_view, 3> ContainerPasswordAliases{"password", "senha", "secret"};

// The first value stored under the key in depth-first order (an object's own member before
// anything inside its members; members in key order, array elements in document order), or
// nullptr. The pointer refers into `root`.
const windows_json::Value* findFirstKey(const windows_json::Value& root, std::string_view key);

// For each key in order, the first occurrence only: a non-empty string as it stands, or a number
// as the decimal text of its value truncated toward zero to a signed 64-bit integer (clamped at
// the ends of that range, "0" for NaN). Empty when no key gives one.
std::string firstString(const windows_json::Value& root, const std::string_view* keys, std::size_t count);

inline std::string firstString(const windows_json::Value& root,
                               std::initializer_list<std::string_view> keys) {
    return firstString(root, keys.begin(), keys.size());
}

template <std::size_t N>
std::string firstString(const windows_json::Value& root, const std::array<std::string_view, N>& keys) {
    return firstString(root, keys.data(), keys.size());
}

// Never throws for bad input: an unreadable text gives `parsed` false and nothing else.
SipCredentials extractSipCredentials(const std::string& document, const std::string& fallbackPassword);

} // namespace kalto::windows_provisioning
