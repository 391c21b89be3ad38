/*
 * Wraps PCRE2 compilation and matching. The constructor compiles the pattern and sets up a match
 * context, leaving either both handles set or both null with a message in error_. The public
 * matching methods all pass a callback to scan(), which owns the match loop and stops when the
 * callback returns false or a match fails. They ignore the result of scan(), so a match error
 * leaves them with what was gathered up to then.
 */
#include "chat/regex.h"

// Must come before pcre2.h, which uses it to map the unsuffixed names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unordered_set>

namespace vel {

namespace {
pcre2_code* codeOf(void* p) { return static_cast<pcre2_code*>(p); }
pcre2_match_context* ctxOf(void* p) { return static_cast<pcre2_match_context*>(p); }
} // namespace

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options options) {
    uint32_t flags = 0;
    if (options.caseless) flags |= PCRE2_CASELESS;
    // PCRE2_MATCH_INVALID_UTF lets a subject with broken bytes be searched instead of rejected,
    // though the pattern itself must still be valid UTF-8. PCRE2_UCP makes classes such as \w
    // follow Unicode properties.
    if (options.utf) flags |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_UCP;
    int err = 0;
    PCRE2_SIZE errOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                                     &err, &errOffset, nullptr);
    if (!code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        error_ = reinterpret_cast<const char*>(buf);
        error_ += " at offset " + std::to_string(errOffset);
        return;
    }
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    if (!ctx) {
        // Freed here because code_ is not set yet, so the destructor would not see it.
        pcre2_code_free(code);
        error_ = "out of memory";
        return;
    }
    pcre2_set_match_limit(ctx, options.matchLimit);
    pcre2_set_depth_limit(ctx, options.depthLimit);
    code_ = code;
    mctx_ = ctx;
}

Regex::~Regex() {
    if (code_) pcre2_code_free(codeOf(code_));
    if (mctx_) pcre2_match_context_free(ctxOf(mctx_));
}

Regex::Regex(Regex&& o) noexcept : code_(o.code_), mctx_(o.mctx_), error_(std::move(o.error_)) {
    o.code_ = nullptr;
    o.mctx_ = nullptr;
}

Regex& Regex::operator=(Regex&& o) noexcept {
    if (this != &o) {
        this->~Regex();
        code_ = o.code_;
        mctx_ = o.mctx_;
        error_ = std::move(o.error_);
        o.code_ = nullptr;
        o.mctx_ = nullptr;
    }
    return *this;
}

// An object without a pattern counts as a clean scan with no matches.
template <class F> bool Regex::scan(std::string_view subject, F&& f) const {
    if (!code_) return true;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(codeOf(code_), nullptr);
    if (!md) return false;
    const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    size_t offset = 0;
    bool ok = true;
    // The bound is inclusive so that an empty match at the end, or in an empty subject, is still
    // tried.
    while (offset <= subject.size()) {
        // The whole subject goes in with an offset, not a substring, so lookbehind and anchors see
        // the text before it.
        int rc = pcre2_match(codeOf(code_), s, subject.size(), offset, 0, md, ctxOf(mctx_));
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            ok = false;
            break;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        Match m{ov[0], ov[1]};
        if (m.end < m.begin || m.end > subject.size()) break; // \K tricks; stop safely
        if (!f(m)) break;
        // Each round must move offset forward or the loop would not end. With a* on "baa", the
        // empty match at 0 moves it to 1, the match 1 to 3 moves it to 3, and the empty match at 3
        // moves it to 4, past the end.
        if (m.end > offset) {
            offset = m.end;
        } else {
            // Empty match: step over one character (one byte when not at a lead byte).
            ++offset;
            while (offset < subject.size() && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80)
                ++offset;
        }
    }
    pcre2_match_data_free(md);
    return ok;
}

std::vector<std::string> Regex::distinctMatches(std::string_view subject) const {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    scan(subject, [&](Match m) {
        if (m.end > m.begin) {
            std::string t(subject.substr(m.begin, m.end - m.begin));
            // The set takes a copy, so t can still be moved into the result.
            if (seen.insert(t).second) out.push_back(std::move(t));
        }
        return true;
    });
    return out;
}

std::string Regex::replaceAll(std::string_view subject, std::string_view with) const {
    std::string out;
    size_t last = 0;
    scan(subject, [&](Match m) {
        // Text is copied from last, so a match starting before it would make the length below wrap
        // around. For a+ replaced by "*" in "xaay", "x" and "*" are appended, last becomes 3, and
        // the tail adds "y".
        if (m.end > m.begin && m.begin >= last) {
            out.append(subject.substr(last, m.begin - last));
            out.append(with);
            last = m.end;
        }
        return true;
    });
    out.append(subject.substr(last));
    return out;
}

// Stops at the first match, and an empty one counts. An invalid pattern or a match error before
// any match gives false.
bool Regex::search(std::string_view subject) const {
    bool found = false;
    scan(subject, [&](Match) {
        found = true;
        return false;
    });
    return found;
}

} // namespace vel
