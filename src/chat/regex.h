#pragma once
// A compiled regular expression over UTF-8 text (PCRE2). Patterns come from outside (the
// server's word filter) as well as from this code, so a pattern that does not compile gives
// an invalid object instead of an error, and every match runs under a match limit so that a
// catastrophic pattern stops early instead of hanging the chat view.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

class Regex {
public:
    struct Options {
        bool caseless = false;
        bool utf = true;                 // pattern and subject are UTF-8 (invalid bytes never match)
        unsigned matchLimit = 200000;    // backtracking steps per match attempt
        unsigned depthLimit = 2000;
    };

    Regex() = default;
    explicit Regex(std::string_view pattern);
    Regex(std::string_view pattern, Options options);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    bool valid() const { return code_ != nullptr; }
    const std::string& error() const { return error_; }

    // The distinct non-empty matches, in order of first occurrence. Scanning stops at the
    // first match error (limit reached, bad subject); matches found so far are kept.
    std::vector<std::string> distinctMatches(std::string_view subject) const;

    // Every match replaced by `with` (literal). Empty matches are left alone.
    std::string replaceAll(std::string_view subject, std::string_view with) const;

    // Whether the subject holds a match.
    bool search(std::string_view subject) const;

private:
    struct Match {
        size_t begin, end;
    };
    // Calls f(match) for each match from the start; returns false on a match error.
    template <class F> bool scan(std::string_view subject, F&& f) const;

    void* code_ = nullptr;   // pcre2_code_8*
    void* mctx_ = nullptr;   // pcre2_match_context_8*
    std::string error_;
};

} // namespace vel
