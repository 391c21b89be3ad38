#pragma once
// Sign-in details handed over on the command line by a launcher: exactly two arguments,
// the user ID and the password, each as AES hex text under its own key.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

constexpr size_t kMaxPasswordBytes = 32;

struct SignInDecode {
    enum class Kind {
        NotCommandLine, // not exactly two arguments: show the login window
        SignedIn,       // userId/password hold the decoded details
        Invalid,        // two arguments that are not valid codec text; error says why
    };
    Kind kind = Kind::NotCommandLine;
    int32_t userId = 0;
    std::string password; // at most 32 bytes; empty when userId is 0
    std::string error;
};

// args: the program's arguments without the program name.
SignInDecode decodeSignInArguments(const std::vector<std::string>& args, std::string_view idKey,
                                   std::string_view pwdKey);

} // namespace vel
