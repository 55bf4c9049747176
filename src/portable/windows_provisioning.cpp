/*
 * Locates a SIP user and password inside a parsed JSON tree. extractSipCredentials parses the text
 * once, then firstString tries each alias list in its fixed order, and each alias goes through
 * findFirstKey's depth-first search. When no direct password alias gives a value, each container
 * alias is located and only its subtree is searched for the generic password keys; the caller's
 * fallback password comes last.
 */
#include "windows_provisioning.h"

#include "windows_json.h"

#include <vector>

namespace kalto::windows_provisioning {

using windows_json::Value;

const Value* findFirstKey(const Value& root, std::string_view key) {
    // Depth-first pre-order with an explicit stack, so no document depth can exhaust the call stack.
    // Children go on the stack in reverse so that the first member (in key order) or element is
    // searched completely before the next one.
    std::vector<const Value*> pending;
    pending.push_back(&root);
    while (!pending.empty()) {
        const Value* value = pending.back();
        pending.pop_back();
        if (value->kind == Value::Object) {
            // An object's own member is checked before any child is visited, and the first child's
            // whole subtree is searched before the second child. For
            // {"a":{"x":{"k":1}},"b":{"k":2}} and key "k", the result is 1.
            const auto hit = value->members.find(key);
            if (hit != value->members.end())
                return &hit->second;
            for (auto it = value->members.end(); it != value->members.begin();) {
                --it;
                // Scalars cannot hold keys, so only objects and arrays are queued.
                if (it->second.kind == Value::Object || it->second.kind == Value::Array)
                    pending.push_back(&it->second);
            }
        } else if (value->kind == Value::Array) {
            for (auto it = value->items.rbegin(); it != value->items.rend(); ++it) {
                if (it->kind == Value::Object || it->kind == Value::Array)
                    pending.push_back(&*it);
            }
        }
    }
    return nullptr;
}

std::string firstString(const Value& root, const std::string_view* keys, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const Value* value = findFirstKey(root, keys[i]);
        if (!value)
            continue;
        // An empty string moves on to the next alias, not to a later occurrence of the same key.
        // With "sip_username":"" and "username":"1001", the user becomes "1001".
        if (value->kind == Value::String && !value->text.empty())
            return value->text;
        // 1001.0 gives "1001" and 12.7 gives "12".
        if (value->kind == Value::Number)
            return std::to_string(windows_json::truncateToInt64(value->number));
    }
    return {};
}

SipCredentials extractSipCredentials(const std::string& document, const std::string& fallbackPassword) {
    SipCredentials credentials;
    Value root;
    try {
        // Any exception from the reader leaves the user, the password and both flags at their
        // initial values.
        root = windows_json::parseDocument(document);
    } catch (...) {
        credentials.parsed = false;
        return credentials;
    }
    credentials.user = firstString(root, SipUserAliases);
    credentials.password = firstString(root, SipPasswordAliases);
    // A direct password alias skips the container search, and the fallback is not used.
    if (!credentials.password.empty()) {
        credentials.passwordFound = true;
        return credentials;
    }
    // Only the first occurrence of each container key is searched. A holder that is a string or a
    // number contains no keys, so it yields nothing.
    for (const std::string_view container : SipContainerAliases) {
        const Value* holder = findFirstKey(root, container);
        if (!holder)
            continue;
        std::string password = firstString(*holder, ContainerPasswordAliases);
        if (!password.empty()) {
            credentials.password = std::move(password);
            break;
        }
    }
    // passwordFound reports a password taken from the document; it stays false when the fallback
    // fills in.
    credentials.passwordFound = !credentials.password.empty();
    if (credentials.password.empty() && !fallbackPassword.empty()) {
        credentials.password = fallbackPassword;
        credentials.usedFallbackPassword = true;
    }
    return credentials;
}

} // namespace kalto::windows_provisioning
