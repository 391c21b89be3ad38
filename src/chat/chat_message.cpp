/*
 * Turns message text into markup a chat line can show, and editor content back into message text.
 * messageToLine is the main path: emotion codes become picture tags, the word filter masks its
 * matches, and cleanMarkup runs last under the caller's policy. ReduceEditorHtml goes the other
 * way, turning known pictures back into the codes that replaceEmotionCodes looks for.
 * removeActiveContent is a separate pass that parses tags and writes them out again, leaving out
 * script elements, event attributes and script URLs. Pasted text and dropped shortcut names are
 * escaped by PasteTextToHtml.
 */
#include "chat/chat_message.h"

#include "chat/emotion.h"
#include "core/text.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>
#include <vector>

namespace vel {

// The error_code overload reports a failed query as false instead of throwing. An empty path and a
// folder give false too.
bool fileExistsOnDisk(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// Counts UTF-16 code units without converting: 'a', a euro sign and an emoji take 1 + 3 + 4 bytes
// and count 1 + 1 + 2 = 4 units. WordFilter::apply sizes its masks with this.
size_t utf16Length(std::string_view s) {
    size_t units = 0, i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the sequence length: 110 means 2 bytes, 1110 means
        // 3, 11110 means 4. A continuation byte in lead position gets 0 and so counts as
        // malformed.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        // A malformed or cut-off sequence costs one unit and one byte, so the scan keeps moving
        // and picks up again at the next byte.
        if (!ok) {
            ++units;
            ++i;
            continue;
        }
        // Four-byte sequences encode code points above U+FFFF, which UTF-16 stores as a surrogate
        // pair.
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

namespace {

// These helpers test ASCII ranges directly, so the locale has no influence and bytes of multi-byte
// UTF-8 characters match none of them.
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowerAscii(std::string_view s) {
    std::string o(s);
    for (char& c : o) c = lower(c);
    return o;
}
bool startsNoCase(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (lower(s[i]) != lower(p[i])) return false;
    return true;
}
// The bound is checked before substr, so a start past the end returns npos instead of throwing.
size_t findNoCase(std::string_view s, std::string_view p, size_t from) {
    for (size_t i = from; i + p.size() <= s.size(); ++i)
        if (startsNoCase(s.substr(i), p)) return i;
    return std::string_view::npos;
}

// Zero, surrogates and values above 0x10FFFF have no usable encoding here and become U+FFFD,
// written as the bytes EF BF BD.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Character references in an attribute value, as a browser reads them (the common named
// ones, decimal and hexadecimal forms, the ';' optional).
std::string decodeEntities(std::string_view v) {
    // Names match as case-insensitive prefixes, so their order matters only if one entry begins
    // another; none does now. Decoded text is not scanned again: "&amp;lt;" yields "&lt;", one
    // level only.
    static const std::pair<const char*, const char*> named[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"},
        {"colon", ":"}, {"tab", "\t"}, {"newline", "\n"}, {"nbsp", "\xC2\xA0"}, {"lpar", "("}, {"rpar", ")"},
    };
    std::string out;
    for (size_t i = 0; i < v.size();) {
        if (v[i] != '&') {
            out.push_back(v[i++]);
            continue;
        }
        size_t j = i + 1;
        if (j < v.size() && v[j] == '#') {
            ++j;
            bool hex = j < v.size() && (v[j] == 'x' || v[j] == 'X');
            if (hex) ++j;
            uint32_t cp = 0;
            size_t digits = 0;
            while (j < v.size()) {
                char c = v[j];
                int d = hex ? hexDigitValue(c) : (c >= '0' && c <= '9') ? c - '0' : -1;
                if (d < 0) break;
                // Accumulation stops once the value passes 0x10FFFF. The largest result is
                // 0x10FFFF * 16 + 15, which fits in 32 bits, so a long digit run cannot wrap round
                // to a valid character. The remaining digits are still consumed, and appendUtf8
                // writes U+FFFD.
                if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
                ++digits;
                ++j;
            }
            // Without digits, i has not moved, so the '&' is copied below as plain text and the
            // rest follows as ordinary characters.
            if (digits > 0) {
                if (j < v.size() && v[j] == ';') ++j;
                appendUtf8(out, cp);
                i = j;
                continue;
            }
        } else {
            bool done = false;
            for (const auto& [name, text] : named) {
                std::string_view n(name);
                if (startsNoCase(v.substr(j), n)) {
                    j += n.size();
                    if (j < v.size() && v[j] == ';') ++j;
                    out += text;
                    i = j;
                    done = true;
                    break;
                }
            }
            if (done) continue;
        }
        out.push_back(v[i++]);
    }
    return out;
}

// The value as a URL scheme check sees it: blanks and control characters dropped, lower case.
bool isScriptUrl(std::string_view decoded, bool withData) {
    std::string compact;
    // The unsigned cast matters: where char is signed, bytes above 0x7F would be negative and drop
    // out like control characters. A tab inside "java script:" disappears, so the prefix test
    // still matches.
    for (char c : decoded)
        if (static_cast<unsigned char>(c) > 0x20) compact.push_back(lower(c));
    for (std::string_view scheme : {"javascript:", "vbscript:", "livescript:", "mocha:"})
        if (compact.rfind(scheme, 0) == 0) return true;
    return withData && compact.rfind("data:", 0) == 0;
}

// Searches the whole value, not just its start, because one style holds several declarations.
// Backslashes are dropped as well, so "expr\ession(" is recognised.
bool isActiveStyle(std::string_view decoded) {
    std::string compact;
    for (char c : decoded)
        if (static_cast<unsigned char>(c) > 0x20 && c != '\\') compact.push_back(lower(c));
    for (std::string_view bad : {"expression(", "javascript:", "vbscript:", "behavior:", "-moz-binding", "data:"})
        if (compact.find(bad) != std::string::npos) return true;
    return false;
}

// Expects the name already in lower case. The set holds views of string literals, which live as
// long as the program.
bool isUrlAttribute(std::string_view lname) {
    static const std::unordered_set<std::string_view> names = {
        "href", "src", "action", "formaction", "background", "lowsrc", "dynsrc", "data", "codebase",
        "poster", "cite", "longdesc", "usemap", "xlink:href", "srcset", "ping", "classid", "archive"};
    return names.count(lname) != 0;
}

bool validAttrName(std::string_view n) {
    if (n.empty()) return false;
    for (char c : n)
        if (!isAlnum(c) && c != '-' && c != '_' && c != ':' && c != '.') return false;
    return true;
}

// End of a markup declaration, comment or processing instruction starting at i ("<!" / "<?").
size_t skipDeclaration(std::string_view s, size_t i) {
    // The search for the comment's end starts after the four opening characters, so the opening
    // dashes cannot also close it. An unterminated declaration swallows the rest of the text.
    if (s.substr(i, 4) == "<!--") {
        size_t e = s.find("-->", i + 4);
        return e == std::string_view::npos ? s.size() : e + 3;
    }
    size_t e = s.find('>', i);
    return e == std::string_view::npos ? s.size() : e + 1;
}

} // namespace

// Works in one pass from left to right. Text is copied with stray angle brackets escaped, while
// each kept tag is rebuilt from its parsed name and attributes, not copied. Nesting is not
// tracked, so end tags come out whether or not they match a start tag.
std::string removeActiveContent(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        if (c == '>') {
            out += "&gt;";
            ++i;
            continue;
        }
        if (c != '<') {
            out.push_back(c);
            ++i;
            continue;
        }
        const char next = i + 1 < n ? s[i + 1] : '\0';
        if (next == '!' || next == '?') {
            i = skipDeclaration(s, i);
            continue;
        }
        const bool endTag = next == '/';
        size_t j = i + (endTag ? 2 : 1);
        // A '<' not followed by a letter, directly or after '/', is text: "a < b" keeps its sign
        // in escaped form. Only that one character is consumed.
        if (j >= n || !isAlpha(s[j])) {
            out += "&lt;";
            ++i;
            continue;
        }
        // Tag name: up to a blank, '/' or '>'.
        size_t nameStart = j;
        while (j < n && !isSpace(s[j]) && s[j] != '/' && s[j] != '>') ++j;
        std::string name(s.substr(nameStart, j - nameStart));
        // The check covers the whole name, but a bad one is acted on only after the attributes are
        // parsed, so that the entire tag is skipped and not just its name.
        bool nameOk = std::all_of(name.begin(), name.end(), [](char ch) { return isAlnum(ch) || ch == '-'; });
        const bool isScript = equalsNoCase(name, "script");

        // Attributes up to the closing '>' (quotes respected).
        struct Attr {
            std::string name, value;
            bool hasValue;
        };
        std::vector<Attr> attrs;
        bool selfClose = false;
        while (j < n && s[j] != '>') {
            if (isSpace(s[j]) || s[j] == '/') {
                // A slash counts as self-closing only if no attribute follows it; blanks after it
                // do not cancel it.
                if (s[j] == '/') selfClose = true;
                ++j;
                continue;
            }
            selfClose = false;
            size_t an = j;
            ++j; // an attribute name may start with any character, even '='
            while (j < n && !isSpace(s[j]) && s[j] != '/' && s[j] != '>' && s[j] != '=') ++j;
            Attr a{std::string(s.substr(an, j - an)), {}, false};
            // k looks past blanks for '='. If there is none, j stays at the end of the name and
            // the next round starts a new attribute there.
            size_t k = j;
            while (k < n && isSpace(s[k])) ++k;
            if (k < n && s[k] == '=') {
                ++k;
                while (k < n && isSpace(s[k])) ++k;
                a.hasValue = true;
                if (k < n && (s[k] == '"' || s[k] == '\'')) {
                    const char q = s[k];
                    size_t e = s.find(q, k + 1);
                    // Without a closing quote the value runs to the end of the text, and the tag
                    // ends there too.
                    if (e == std::string_view::npos) e = n;
                    a.value = std::string(s.substr(k + 1, e - k - 1));
                    j = e < n ? e + 1 : n;
                } else {
                    // A slash belongs to an unquoted value, so href=a/b keeps its full path.
                    size_t e = k;
                    while (e < n && !isSpace(s[e]) && s[e] != '>') ++e;
                    a.value = std::string(s.substr(k, e - k));
                    j = e;
                }
            }
            attrs.push_back(std::move(a));
        }
        const size_t tagEnd = j < n ? j + 1 : n;

        if (isScript && !endTag) {
            // Drop the element with everything up to its end tag (or the end of the text).
            size_t close = findNoCase(s, "</script", tagEnd);
            // A script element with no end tag takes all the remaining text with it.
            if (close == std::string_view::npos) {
                i = n;
            } else {
                size_t gt = s.find('>', close);
                i = gt == std::string_view::npos ? n : gt + 1;
            }
            continue;
        }
        i = tagEnd;
        if (!nameOk || isScript) continue; // unusable name or a stray </script>: drop the tag

        if (endTag) {
            out += "</" + name + ">";
            continue;
        }
        out += "<" + name;
        for (const auto& a : attrs) {
            const std::string lname = lowerAscii(a.name);
            if (!validAttrName(a.name)) continue;
            if (lname.rfind("on", 0) == 0 || lname == "srcdoc") continue;
            // The decoded value is both what the checks see and what is written, so a scheme spelt
            // with character references is caught and the output matches what was tested.
            const std::string value = decodeEntities(a.value);
            // URL attributes lose script and data URLs; any other attribute that spells a
            // script URL goes too (an unknown attribute may still be read as a URL).
            if (isScriptUrl(value, isUrlAttribute(lname))) continue;
            if (lname == "style" && isActiveStyle(value)) continue;
            out += " " + a.name;
            if (a.hasValue) {
                out += "=\"";
                // Values are written in double quotes whatever the source used. Escaping stops a
                // quote that stood inside single quotes, or came from a reference, from ending the
                // attribute early.
                for (char ch : value) {
                    switch (ch) {
                    case '&': out += "&amp;"; break;
                    case '"': out += "&quot;"; break;
                    case '<': out += "&lt;"; break;
                    case '>': out += "&gt;"; break;
                    default: out.push_back(ch);
                    }
                }
                out += "\"";
            }
        }
        if (selfClose) out += " /";
        out += ">";
    }
    return out;
}

// A code is 32 letters or digits in braces, 34 characters in all. Codes are collected from the
// original text and then replaced in a copy, so inserted paths are not scanned for new codes.
// Without an emotion table the text comes back unchanged.
std::string replaceEmotionCodes(std::string_view text, const TEmotion* emotions, const FileExists& exists) {
    std::string out(text);
    if (!emotions) return out;
    std::vector<std::string> tokens;
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i + 34 <= text.size(); ++i) {
        if (text[i] != '{' || text[i + 33] != '}') continue;
        bool ok = true;
        for (size_t k = 1; k <= 32 && ok; ++k) ok = isAlnum(text[i + k]);
        if (!ok) continue;
        std::string tok(text.substr(i, 34));
        if (seen.insert(tok).second) tokens.push_back(std::move(tok));
        // Together with the loop's own increment this steps over the whole 34-character code.
        i += 33;
    }
    for (const auto& tok : tokens) {
        const std::string code = tok.substr(1, 32);
        // An unknown code, or one whose picture file is absent, stays in the text as typed.
        if (!emotions->Has(code)) continue;
        const TEmotionInfo e = emotions->Find(code);
        if (!(exists ? exists(e.chatFile) : fileExistsOnDisk(e.chatFile))) continue;
        out = replaceAll(out, tok, "<IMG src=\"" + e.chatFile + "\">");
    }
    return out;
}

WordFilter::WordFilter(std::string_view pattern) : pattern_(pattern) {
    // An empty pattern compiles nothing; apply asks valid() before using the expression.
    if (!pattern.empty()) re_ = Regex(pattern);
}

std::string WordFilter::apply(std::string_view text) const {
    std::string out(text);
    if (!re_.valid()) return out;
    // The mask has one X per UTF-16 unit: a word of two Chinese characters, six bytes in UTF-8,
    // becomes "XX".
    for (const auto& m : re_.distinctMatches(text)) out = replaceAll(out, m, std::string(utf16Length(m), 'X'));
    return out;
}

CleanMarkup messageToLine(std::string_view text, const TEmotion* emotions, const WordFilter& filter,
                          const FileExists& exists, const MarkupPolicy& policy) {
    // Codes are resolved before filtering, because a pattern matching inside a code would
    // otherwise break it and its picture would not be found.
    std::string t = replaceEmotionCodes(text, emotions, exists);
    t = filter.apply(t);
    // Cleaned last, so that nothing the filter masks can reopen an attribute or a tag.
    return cleanMarkup(t, policy);
}

std::string ReduceEditorHtml(std::string_view bodyHtml, const TEmotion* emotions) {
    Regex::Options ci;
    ci.caseless = true;
    // The expressions are static, so they are compiled on the first call and reused.
    static const Regex bodyOpen("<BODY[^>]*>", ci);
    static const Regex anchorOpen("<A [^>]*>", ci);
    static const Regex closers("(</BODY>)|(</P>)|(</A>)", ci);
    static const Regex para("(<P>)", ci);
    static const Regex image("<IMG src=.*?>", ci);

    // Line ends and the body tag go first, because the checks for a leading paragraph and a
    // leading blank look only at the very start. Two paragraphs holding a and b end up as a, a
    // line break, b.
    std::string t = replaceAll(bodyHtml, "\r\n", "");
    t = bodyOpen.replaceAll(t, "");
    t = anchorOpen.replaceAll(t, "");
    t = closers.replaceAll(t, "");
    // The browser writes tags in lower case; the leading paragraph is dropped either way.
    if (startsNoCase(t, "<P>")) t.erase(0, 3);
    if (t.rfind("&nbsp;", 0) == 0) t.erase(0, 6);
    t = para.replaceAll(t, "<BR>");
    if (emotions) {
        for (const auto& m : image.distinctMatches(t)) {
            // The offsets assume a tag with just a quoted src: 10 characters before the path and 2
            // after it. Shorter matches are skipped, which also keeps m.size() - 12 from wrapping
            // below zero. For the path C:\e\abc.gif the name becomes abc and the tag turns into
            // {abc}; a name the table lacks leaves the tag in place.
            if (m.size() < 12) continue;
            std::string src = replaceAll(m.substr(10, m.size() - 12), "/", "\\");
            size_t cut = src.find_last_of("\\:");
            std::string name = cut == std::string::npos ? src : src.substr(cut + 1);
            size_t dot = name.rfind('.');
            if (dot != std::string::npos) name.resize(dot);
            if (!name.empty() && emotions->Has(name)) t = replaceAll(t, m, "{" + name + "}");
        }
    }
    return std::string(trimBlanks(t));
}

std::string PasteTextToHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "<br>";
            // Skips the LF of the pair, so CR LF gives one break instead of two.
            ++i;
        } else if (c == '\n') out += "<br>"; // Linux clipboards end lines with LF alone
        else out.push_back(c);
    }
    return out;
}

std::string DropShortcutToHtml(std::string_view fileName) {
    std::string t(fileName);
    // Removes the extension wherever it occurs, in either case. Each search restarts at the
    // beginning, so one formed by a removal goes as well: "a.U.URLRL" becomes "a.URL", then "a".
    // Every round shortens the text, so the loop ends.
    for (size_t at; (at = findNoCase(t, ".URL", 0)) != std::string::npos;) t.erase(at, 4);
    return PasteTextToHtml(t);
}

} // namespace vel
