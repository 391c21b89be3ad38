/*
 * Turns two AES-encoded command-line arguments into a user ID and a password, decoding the ID
 * first and stopping at the first argument that fails.
 */
#include "core/launcher_args.h"

#include "core/codecs.h"
#include "core/text.h"

namespace vel {

SignInDecode decodeSignInArguments(const std::vector<std::string>& args, std::string_view idKey,
                                   std::string_view pwdKey) {
    SignInDecode out;
    if (args.size() != 2) return out;
    TextResult id = decodeAesText(trimBlanks(args[0]), idKey);
    if (!id.ok()) {
        out.kind = SignInDecode::Kind::Invalid;
        out.error = "user ID argument: " + id.error;
        return out;
    }
    TextResult pwd = decodeAesText(args[1], pwdKey);
    if (!pwd.ok()) {
        out.kind = SignInDecode::Kind::Invalid;
        out.error = "password argument: " + pwd.error;
        return out;
    }
    out.kind = SignInDecode::Kind::SignedIn;
    // ID text that is not a number becomes 0; the kind is still SignedIn but the password stays
    // empty, so callers have to test userId as well.
    out.userId = parseInt32(upToZero(id.value)).value_or(0);
    if (out.userId != 0) {
        std::string_view p = trimBlanks(pwd.value);
        out.password = std::string(p.substr(0, kMaxPasswordBytes));
    }
    return out;
}

} // namespace vel
