/*
 * Rewrites chat HTML as a small allowed subset and reports whether anything visible remains.
 * cleanMarkup runs one Cleaner per text: gumbo parses the input into a tree, and the walk over
 * that tree writes fresh tags, so none of the input's own tag syntax is copied. Attributes are
 * checked by name and value, with style text going through cleanStyle, picture sources through
 * pictureSource and link targets through linkTargetAllowed. The policy chooses between member
 * markup, whose pictures must lie below one folder, and client markup, which may also carry links
 * and classes.
 */
#include "chat/markup_clean.h"

#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel {

namespace {

// Changes ASCII letters only, whatever the locale, so UTF-8 bytes stay intact and the length stays
// the same; cleanStyle relies on equal lengths.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowerAscii(std::string_view s) {
    std::string o(s);
    for (char& c : o) c = lower(c);
    return o;
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}
template <class Set>
bool oneOf(std::string_view v, const Set& set) {
    return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// Zero, surrogates and values above 0x10FFFF become U+FFFD, so the output stays valid UTF-8. For
// example 0x20AC gives E2 82 AC.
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

// ---- Style ----

// CSS as the browser reads it: comments gone, escapes ("\69", "\:" , "\" + line end) decoded.
std::string decodeCss(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        // A comment leaves one blank behind, so the words on its two sides do not join into a new
        // one. An unclosed comment swallows the rest of the text.
        if (s.compare(i, 2, "/*") == 0) {
            const size_t e = s.find("*/", i + 2);
            i = e == std::string_view::npos ? s.size() : e + 2;
            out.push_back(' ');
            continue;
        }
        if (s[i] != '\\') {
            out.push_back(s[i++]);
            continue;
        }
        // A lone backslash at the very end is dropped.
        if (i + 1 >= s.size()) break;
        const char c = s[i + 1];
        // At most six hex digits form the code point, which fits 32 bits without overflow. One
        // white-space character after them belongs to the escape: "\69 n" becomes "in".
        if (isHex(c)) {
            uint32_t cp = 0;
            size_t j = i + 1;
            for (int k = 0; k < 6 && j < s.size() && isHex(s[j]); ++k, ++j)
                cp = cp * 16 + static_cast<uint32_t>(isDigit(s[j]) ? s[j] - '0' : lower(s[j]) - 'a' + 10);
            // CR LF counts as one white-space character and is tested first; the plain test would
            // take the CR and leave the LF in the output.
            if (j + 1 < s.size() && s[j] == '\r' && s[j + 1] == '\n') j += 2;
            else if (j < s.size() && isSpace(s[j])) ++j;
            appendUtf8(out, cp);
            i = j;
        } else if (c == '\n' || c == '\r' || c == '\f') {
            i += 2;
        } else {
            out.push_back(c);
            i += 2;
        }
    }
    return out;
}

// Accepts "#" with 3, 4, 6 or 8 hex digits, a word of up to 24 letters (not compared with a list
// of colour names), or one of four colour functions.
bool validColour(std::string_view v) {
    if (v.empty() || v.size() > 40) return false;
    if (v[0] == '#') {
        const size_t n = v.size() - 1;
        return (n == 3 || n == 4 || n == 6 || n == 8) && std::all_of(v.begin() + 1, v.end(), isHex);
    }
    if (std::all_of(v.begin(), v.end(), isAlpha)) return v.size() <= 24;
    const std::string l = lowerAscii(v);
    for (std::string_view fn : {"rgb(", "rgba(", "hsl(", "hsla("}) {
        if (l.rfind(fn, 0) != 0 || l.back() != ')') continue;
        // The text starts with the function name and ends with ')', so the length cannot go below
        // zero.
        const std::string_view args = std::string_view(l).substr(fn.size(), l.size() - fn.size() - 1);
        // The letters d, e and g admit the unit "deg", as in "hsl(120deg, 50%, 50%)". An inner "("
        // is refused, so no function can be nested in the arguments.
        return std::all_of(args.begin(), args.end(), [](char c) {
            return isDigit(c) || c == '.' || c == ',' || c == '%' || c == ' ' || c == '/' || c == '-' || c == 'd' ||
                   c == 'e' || c == 'g';
        });
    }
    return false;
}

// Bytes from 0x80 up pass, so names such as "宋体" are accepted. Colons, semicolons, slashes and
// brackets are refused, which rules out url(...) and a second declaration.
bool validFamily(std::string_view v) {
    if (v.empty() || v.size() > 120) return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 || isAlpha(c) || isDigit(c) || c == ' ' || c == '-' || c == '_' || c == ',' || c == '\'' ||
               c == '"' || c == '.';
    });
}

// Sizes a chat line may use: keywords, or a positive length up to about three times the
// largest font the chat input offers.
bool validFontSize(std::string_view v) {
    static const char* const keywords[] = {"xx-small", "x-small", "small", "medium", "large", "x-large",
                                           "xx-large", "smaller", "larger"};
    const std::string l = lowerAscii(v);
    if (oneOf(l, keywords)) return true;
    size_t i = 0;
    while (i < l.size() && (isDigit(l[i]) || l[i] == '.')) ++i;
    // A text that does not start with a digit or dot, such as "-3px", ends here, as does a number
    // of more than 8 characters.
    if (i == 0 || i > 8) return false;
    double n = 0;
    // A run of dots alone gets through the scan above but makes stod throw.
    try {
        n = std::stod(l.substr(0, i));
    } catch (...) {
        return false;
    }
    const std::string unit = l.substr(i);
    if (!(n > 0)) return false;
    // Each unit has its own limit; 36pt and 48px are the same length in CSS. "24px" passes, "64px"
    // and a bare "24" do not.
    if (unit == "pt") return n <= 36;
    if (unit == "px") return n <= 48;
    if (unit == "em" || unit == "rem") return n <= 3;
    if (unit == "%") return n <= 300;
    return false;
}

bool validWeight(std::string_view v) {
    static const char* const words[] = {"normal", "bold", "bolder", "lighter", "100", "200", "300",
                                        "400",    "500",  "600",    "700",     "800", "900"};
    return oneOf(lowerAscii(v), words);
}
bool validFontStyle(std::string_view v) {
    static const char* const words[] = {"normal", "italic", "oblique"};
    return oneOf(lowerAscii(v), words);
}
bool validDecoration(std::string_view v) {
    static const char* const words[] = {"none", "underline", "overline", "line-through"};
    const std::string l = lowerAscii(v);
    // Several words may be combined, as in "underline line-through". One unknown word refuses the
    // whole value, and so does a value with no word at all.
    size_t tokens = 0;
    for (size_t i = 0; i < l.size();) {
        while (i < l.size() && isSpace(l[i])) ++i;
        size_t e = i;
        while (e < l.size() && !isSpace(l[e])) ++e;
        if (e > i) {
            if (!oneOf(std::string_view(l).substr(i, e - i), words)) return false;
            ++tokens;
        }
        i = e;
    }
    return tokens > 0;
}
bool validAlign(std::string_view v) {
    static const char* const words[] = {"left", "right", "center", "justify", "start", "end"};
    return oneOf(lowerAscii(v), words);
}

// Writes the value as it stands, so callers pass only values that were checked and hold no ';'.
void addDecl(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(":").append(value).append(";");
}

// "font: [style] [weight] size[/line-height] [family]" written out as the longhands.
void expandFont(std::string& out, std::string_view v) {
    // Nothing is written until a valid size is found, so a refused shorthand leaves out as it was.
    // "italic bold 12px/1.5 Arial" becomes
    // "font-style:italic;font-weight:bold;font-size:12px;font-family:Arial;".
    std::string style, weight;
    size_t i = 0;
    while (true) {
        while (i < v.size() && isSpace(v[i])) ++i;
        size_t e = i;
        while (e < v.size() && !isSpace(v[e])) ++e;
        if (e == i) return; // no size: not a valid shorthand
        const std::string tok = lowerAscii(v.substr(i, e - i));
        // "normal" may stand for style, variant or weight, so it is skipped here, before
        // validWeight could take it for a weight.
        if (tok == "italic" || tok == "oblique") style = tok;
        else if (tok == "normal" || tok == "small-caps") {
        } else if (validWeight(tok)) weight = tok;
        else {
            std::string size = tok;
            const size_t slash = size.find('/');
            if (slash != std::string::npos) size.resize(slash); // the line height is not kept
            if (!validFontSize(size)) return;
            const std::string_view family = trim(v.substr(e));
            if (!style.empty()) addDecl(out, "font-style", style);
            if (!weight.empty()) addDecl(out, "font-weight", weight);
            addDecl(out, "font-size", size);
            // A family that fails the check is left out, while the size and the rest stay.
            if (!family.empty() && validFamily(family)) addDecl(out, "font-family", family);
            return;
        }
        i = e;
    }
}

// ---- Markup ----

// Elements dropped with everything inside them.
bool dropsContent(GumboTag t) {
    // element() asks this before kept(), and flatText() applies it too, so the text inside these
    // elements disappears at any depth.
    switch (t) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_FRAME: case GUMBO_TAG_FRAMESET: case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_APPLET: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH: case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_SELECT: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_XMP: case GUMBO_TAG_PLAINTEXT: case GUMBO_TAG_TITLE: case GUMBO_TAG_HEAD:
    case GUMBO_TAG_AUDIO: case GUMBO_TAG_VIDEO: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK:
    case GUMBO_TAG_CANVAS: case GUMBO_TAG_MAP: case GUMBO_TAG_AREA: case GUMBO_TAG_PARAM:
    case GUMBO_TAG_INPUT: case GUMBO_TAG_BUTTON: case GUMBO_TAG_META: case GUMBO_TAG_LINK:
    case GUMBO_TAG_BASE: case GUMBO_TAG_OPTION: case GUMBO_TAG_OPTGROUP: case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_IMAGE: case GUMBO_TAG_FORM: case GUMBO_TAG_BGSOUND: case GUMBO_TAG_MENUITEM:
        return true;
    default:
        return false;
    }
}

// Elements kept (with their allowed attributes); every other element gives way to its content.
bool kept(GumboTag t) {
    switch (t) {
    case GUMBO_TAG_B: case GUMBO_TAG_STRONG: case GUMBO_TAG_I: case GUMBO_TAG_EM: case GUMBO_TAG_U:
    case GUMBO_TAG_S: case GUMBO_TAG_STRIKE: case GUMBO_TAG_DEL: case GUMBO_TAG_INS: case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP: case GUMBO_TAG_SMALL: case GUMBO_TAG_BIG: case GUMBO_TAG_FONT: case GUMBO_TAG_SPAN:
    case GUMBO_TAG_BR: case GUMBO_TAG_IMG: case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_CENTER:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_A:
        return true;
    default:
        return false;
    }
}

// Bounds the recursion of children, node and element, and with it the stack a hostile or broken
// nesting can use. Elements at depth 0 to 47 are handled normally; from 48 on flatText takes over.
constexpr int kMaxDepth = 48;

// Four digits at most, so stoi can neither overflow nor throw. With a limit of 400, "400" passes
// and "401" does not.
bool digitsUpTo(std::string_view v, int max) {
    if (v.empty() || v.size() > 4 || !std::all_of(v.begin(), v.end(), isDigit)) return false;
    return std::stoi(std::string(v)) <= max;
}

// Decodes one level only: "%2541" gives "%41", not "A". A '%' without two hex digits behind it
// stays as it is.
std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Escapes the characters that would change meaning when the path is read as a URL: "a b#1.gif"
// becomes "a%20b%231.gif". Going character by character, it does not escape its own '%' again.
std::string pathForSrc(const std::string& path) {
    std::string out;
    for (char c : path) {
        switch (c) {
        case '%': out += "%25"; break;
        case '#': out += "%23"; break;
        case '?': out += "%3F"; break;
        case ' ': out += "%20"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// A path with "..", "." and symbolic links resolved (empty when it cannot be). Resolving
// walks the file system, and chat lines repeat the same few pictures: answers are kept.
std::string resolvedPath(const std::string& path) {
    // Each thread has its own table, so no lock is needed. Failures are kept as well, as empty
    // texts.
    thread_local std::unordered_map<std::string, std::string> cache;
    if (auto it = cache.find(path); it != cache.end()) return it->second;
    std::error_code ec;
    // weakly_canonical follows links in the part of the path that exists and accepts a missing
    // rest, so the picture itself need not exist.
    const auto r = std::filesystem::weakly_canonical(std::filesystem::path(path), ec).lexically_normal();
    // Slashes at the end are then removed, because pictureSource expects the separator directly
    // after the folder name.
    std::string out = ec ? std::string() : r.string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    // The table is emptied as a whole at 1024 paths, which bounds its memory.
    if (cache.size() >= 1024) cache.clear();
    cache.emplace(path, out);
    return out;
}

// Serves one text: run() moves the result away, and visible_ is not reset. It holds a reference to
// the policy, which must outlive it.
class Cleaner {
public:
    explicit Cleaner(const MarkupPolicy& p) : policy_(p), member_(p.source == MarkupPolicy::Source::Member) {
        // Resolved in the same way as the pictures, so that the two can be compared as text.
        // Without a folder the root stays empty and member pictures are refused.
        if (member_ && !p.pictureFolder.empty()) pictureRoot_ = resolvedPath(p.pictureFolder);
    }

    CleanMarkup run(std::string_view html) {
        GumboOptions opts = kGumboDefaultOptions;
        // The input is parsed as the inside of a span, that is as a fragment, so no head or body
        // is built around it.
        opts.fragment_context = GUMBO_TAG_SPAN;
        opts.fragment_namespace = GUMBO_NAMESPACE_HTML;
        // Parse errors are not recorded; the tree is built all the same.
        opts.max_errors = 0;
        GumboOutput* output = gumbo_parse_with_options(&opts, html.data(), html.size());
        if (output && output->root) children(output->root, 0);
        // The tree can go now because out_ holds copies of its texts.
        gumbo_destroy_output(&opts, output);
        return {std::move(out_), visible_};
    }

private:
    // n must be a document or an element: the children sit in different members of the node's
    // union, and a text node has none.
    void children(const GumboNode* n, int depth) {
        const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
        for (unsigned i = 0; i < kids.length; ++i) node(static_cast<const GumboNode*>(kids.data[i]), depth);
    }

    void node(const GumboNode* n, int depth) {
        switch (n->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: text(n->v.text.text); return;
        case GUMBO_NODE_ELEMENT: element(n, depth); return;
        default: return; // comments, templates, documents
        }
    }

    // The parser has already decoded entities, so they must be written again: a typed "&lt;b&gt;"
    // arrives here as "<b>" and would otherwise turn into a tag.
    void text(const char* t) {
        for (const char* p = t; *p; ++p) {
            switch (*p) {
            case '&': out_ += "&amp;"; break;
            case '<': out_ += "&lt;"; break;
            case '>': out_ += "&gt;"; break;
            default: out_.push_back(*p);
            }
        }
        if (!visible_) visible_ = !blank(t);
    }

    // Blanks: ASCII white space, no-break space, ideographic space, zero-width characters.
    static bool blank(std::string_view t) {
        // An empty text counts as blank. A multi-byte blank must match completely; a shorter rest
        // at the end of the text just compares unequal.
        for (size_t i = 0; i < t.size();) {
            if (isSpace(t[i])) {
                ++i;
                continue;
            }
            static const char* const wide[] = {"\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x8B", "\xE2\x80\x8C",
                                               "\xE2\x80\x8D", "\xEF\xBB\xBF"};
            bool matched = false;
            for (const char* w : wide) {
                const size_t len = std::strlen(w);
                if (t.compare(i, len, w) == 0) {
                    i += len;
                    matched = true;
                    break;
                }
            }
            if (!matched) return false;
        }
        return true;
    }

    void element(const GumboNode* n, int depth) {
        const GumboElement& e = n->v.element;
        // Elements of other namespaces, such as those inside svg or math, go with their content,
        // whatever their tag.
        if (e.tag_namespace != GUMBO_NAMESPACE_HTML || dropsContent(e.tag)) return;
        if (depth >= kMaxDepth) {
            flatText(n);
            return;
        }
        // Anchors written by members keep only their text: their targets never act.
        const bool keep = kept(e.tag) && !(member_ && e.tag == GUMBO_TAG_A);
        // The content takes the place of the element. The depth still grows, so a pile of unwanted
        // wrappers reaches the limit too.
        if (!keep) {
            children(n, depth + 1);
            return;
        }
        // Attributes are collected before the '<' is written, so a refused picture leaves no half
        // tag in the output.
        std::string attrs;
        if (!attributes(e, attrs)) return; // a picture that may not show: left out
        // The name comes from the parser's tag table and not from the typed text, so its spelling
        // is uniform.
        const char* name = gumbo_normalized_tagname(e.tag);
        out_ += '<';
        out_ += name;
        out_ += attrs;
        out_ += '>';
        // A picture makes the line visible even without text.
        if (e.tag == GUMBO_TAG_IMG) visible_ = true;
        // These two have no content and no end tag.
        if (e.tag == GUMBO_TAG_BR || e.tag == GUMBO_TAG_IMG) return;
        children(n, depth + 1);
        out_ += "</";
        out_ += name;
        out_ += '>';
    }

    // Markup nested deeper than any chat line needs: only its text is kept, walked without
    // recursion.
    void flatText(const GumboNode* root) {
        // Each stack entry holds a node and the index of its next child, which keeps the texts in
        // document order.
        std::vector<std::pair<const GumboNode*, unsigned>> stack{{root, 0}};
        while (!stack.empty()) {
            // References into the stack: the emplace_back below may move its storage, so the index
            // is advanced before it and neither name may be used after it.
            auto& [n, next] = stack.back();
            if (n->type != GUMBO_NODE_ELEMENT || next >= n->v.element.children.length) {
                stack.pop_back();
                continue;
            }
            const auto* c = static_cast<const GumboNode*>(n->v.element.children.data[next++]);
            if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA)
                text(c->v.text.text);
            else if (c->type == GUMBO_NODE_ELEMENT && c->v.element.tag_namespace == GUMBO_NAMESPACE_HTML &&
                     !dropsContent(c->v.element.tag))
                stack.emplace_back(c, 0);
        }
    }

    // Quotes and markup characters in the value are escaped, so it cannot end the attribute early.
    // The name is written unescaped; the calls pass names that matched a fixed one.
    static void attr(std::string& out, std::string_view name, std::string_view value) {
        out += ' ';
        out += name;
        out += "=\"";
        for (char c : value) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
            }
        }
        out += '"';
    }

    // The allowed attributes of e into out; false when the element must go (a picture
    // without an acceptable source).
    bool attributes(const GumboElement& e, std::string& out) {
        // An attribute that matches no branch below, such as onclick, is simply not written. A
        // refused value drops its attribute and not the element, except for the source of a
        // picture.
        bool hasSrc = false;
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
            const std::string name = lowerAscii(a->name);
            const std::string_view value = a->value;
            if (name == "style") {
                const std::string css = cleanStyle(value);
                if (!css.empty()) attr(out, name, css);
            } else if (name == "title" || (name == "alt" && e.tag == GUMBO_TAG_IMG)) {
                // A text of more than 200 bytes is dropped whole, not shortened.
                if (value.size() <= 200) attr(out, name, value);
            } else if (name == "dir") {
                if (value == "ltr" || value == "rtl") attr(out, name, value);
            } else if (name == "align" && (e.tag == GUMBO_TAG_P || e.tag == GUMBO_TAG_DIV)) {
                if (validAlign(value)) attr(out, name, lowerAscii(value));
            } else if (e.tag == GUMBO_TAG_FONT && name == "color") {
                if (validColour(trim(value))) attr(out, name, trim(value));
            } else if (e.tag == GUMBO_TAG_FONT && name == "face") {
                if (validFamily(trim(value))) attr(out, name, trim(value));
            } else if (e.tag == GUMBO_TAG_FONT && name == "size") {
                const std::string_view v = trim(value);
                // The sign is set aside for the check but stays in the output: "+2" and "7" pass,
                // "10" and "0" do not.
                const std::string_view d = !v.empty() && (v[0] == '+' || v[0] == '-') ? v.substr(1) : v;
                if (d.size() == 1 && d[0] >= '1' && d[0] <= '7') attr(out, name, v);
            } else if (e.tag == GUMBO_TAG_IMG && (name == "width" || name == "height" || name == "border")) {
                if (digitsUpTo(trim(value), 400)) attr(out, name, trim(value));
            } else if (e.tag == GUMBO_TAG_IMG && name == "src") {
                const std::string src = pictureSource(value);
                // An empty answer means refused; hasSrc then stays false and the picture is left
                // out.
                if (!src.empty()) {
                    attr(out, name, src);
                    hasSrc = true;
                }
            } else if (!member_ && name == "class") {
                if (std::all_of(value.begin(), value.end(), [](char c) {
                        return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == ' ';
                    }))
                    attr(out, name, value);
            } else if (!member_ && e.tag == GUMBO_TAG_A && name == "href") {
                if (linkTargetAllowed(value)) attr(out, name, value);
            }
        }
        return e.tag != GUMBO_TAG_IMG || hasSrc;
    }

    // A client link: the internal link[...] form, a web or mail address, or a relative one;
    // never a script, data or other scheme.
    static bool linkTargetAllowed(std::string_view v) {
        // Blanks and control characters are removed before the scheme is read, since browsers
        // ignore tabs and line ends there: "java", a line end and "script:" still read as
        // "javascript:" and are refused.
        std::string compact;
        for (char c : v)
            if (static_cast<unsigned char>(c) > 0x20) compact.push_back(lower(c));
        if (compact.rfind("link[", 0) == 0) return true;
        const size_t colon = compact.find(':');
        const size_t slash = compact.find_first_of("/?#");
        // A colon after the first '/', '?' or '#' belongs to the path, so "a/b:c" is relative and
        // has no scheme.
        if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) return true;
        const std::string scheme = compact.substr(0, colon);
        return scheme == "http" || scheme == "https" || scheme == "mailto";
    }

    // The source a picture may keep: a local file (a path, or a file: URL of this machine),
    // never a network address or an inline data: picture. A member's picture must resolve
    // (with "..", symbolic links and escapes undone) below the application's Picture folder
    // and is written as that resolved path.
    std::string pictureSource(std::string_view raw) const {
        std::string v(trim(raw));
        if (v.empty()) return {};
        // Backslashes become slashes first, so the host and folder tests below need to know one
        // separator only.
        for (char& c : v)
            if (c == '\\') c = '/';
        std::string path;
        size_t colon = v.find(':');
        const size_t slash = v.find('/');
        // A scheme needs at least two characters before the colon, so "C:/a.gif" is not taken for
        // one; it goes on as a name below the base folder.
        const bool hasScheme = colon != std::string::npos && colon > 1 && (slash == std::string::npos || colon < slash);
        if (hasScheme) {
            if (lowerAscii(v.substr(0, colon)) != "file") return {};
            std::string rest = v.substr(colon + 1);
            if (rest.rfind("//", 0) == 0) {
                rest.erase(0, 2);
                const size_t hostEnd = rest.find('/');
                const std::string host = lowerAscii(rest.substr(0, hostEnd));
                if (!host.empty() && host != "localhost") return {};
                rest = hostEnd == std::string::npos ? std::string() : rest.substr(hostEnd);
            }
            // Query and fragment are cut off before decoding, so an escaped "%23" or "%3F" stays
            // part of the file name.
            path = percentDecode(rest.substr(0, rest.find_first_of("?#")));
        } else {
            if (v.rfind("//", 0) == 0) return {}; // another host
            if (std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
                return {};
            path = percentDecode(v.substr(0, v.find_first_of("?#")));
            if (path.empty()) return {};
            // A relative name is placed below the base folder. When that folder is empty the path
            // stays relative, and the next test refuses it.
            if (path[0] != '/') path = policy_.baseFolder + (policy_.baseFolder.empty() || policy_.baseFolder.back() == '/' ? "" : "/") + path;
        }
        // Decoding can produce a NUL from "%00"; file functions that take C strings would end the
        // path there, so such a path is refused.
        if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return {};
        // Client markup keeps the source as it was written, apart from the slashes of a file: URL;
        // the folder rule below applies to members.
        if (!member_) return hasScheme ? v : std::string(trim(raw));
        if (pictureRoot_.empty()) return {};
        const std::string r = resolvedPath(path);
        // The slash after the root matters: with the root "/app/Picture", the path
        // "/app/Picture2/a.gif" shares the first 12 characters but has '2' next. The length test
        // comes first, which keeps that index inside the text.
        if (r.size() <= pictureRoot_.size() + 1 || r.compare(0, pictureRoot_.size(), pictureRoot_) != 0 ||
            r[pictureRoot_.size()] != '/')
            return {};
        return pathForSrc(r);
    }

    const MarkupPolicy& policy_;
    const bool member_;
    // Stays empty for client markup, for a policy without a folder and for a folder that cannot be
    // resolved.
    std::string pictureRoot_;
    std::string out_;
    // Set by the first text that is not blank or by a picture, and not taken back within the run.
    bool visible_ = false;
};

} // namespace

std::string cleanStyle(std::string_view css) {
    // Decoding comes before the split and the checks, so names are compared in plain form: "c\6f
    // lor:red" is read as "color:red". What is written out is the decoded text.
    const std::string decoded = decodeCss(css);
    std::string out;
    size_t start = 0;
    // start may equal the length, which gives one last empty declaration; that has no colon and is
    // skipped, and start then passes the end.
    while (start <= decoded.size()) {
        size_t end = decoded.find(';', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string_view decl = std::string_view(decoded).substr(start, end - start);
        start = end + 1;
        const size_t colon = decl.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = lowerAscii(trim(decl.substr(0, colon)));
        std::string_view value = trim(decl.substr(colon + 1));
        const std::string lv = lowerAscii(value);
        // The position found in the lowered copy is valid in value too, as both have the same
        // length. "red !important" is cut at 4 and trimmed to "red"; the mark is not written back.
        const size_t bang = lv.rfind("!important");
        if (bang != std::string::npos && trim(std::string_view(lv).substr(bang + 10)).empty())
            value = trim(value.substr(0, bang));
        if (value.empty()) continue;
        // Values are written back without CSS escaping, so a backslash left after decoding would
        // start a new escape. Characters that could open a tag, block or at-rule are refused as
        // well.
        if (std::any_of(value.begin(), value.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == '<' || c == '>' || c == '{' ||
                       c == '}' || c == '@';
            }))
            continue;
        // Properties not named in this chain are dropped. Those that are named still need a value
        // their own check accepts.
        if (name == "color" || name == "background-color") {
            if (validColour(value)) addDecl(out, name, value);
        } else if (name == "font-family") {
            if (validFamily(value)) addDecl(out, name, value);
        } else if (name == "font-size") {
            if (validFontSize(value)) addDecl(out, name, lowerAscii(value));
        } else if (name == "font-weight") {
            if (validWeight(value)) addDecl(out, name, lowerAscii(value));
        } else if (name == "font-style") {
            if (validFontStyle(value)) addDecl(out, name, lowerAscii(value));
        } else if (name == "text-decoration" || name == "text-decoration-line") {
            if (validDecoration(value)) addDecl(out, name, lowerAscii(value));
        } else if (name == "text-align") {
            if (validAlign(value)) addDecl(out, name, lowerAscii(value));
        } else if (name == "font") {
            // The shorthand is taken apart, so that its size, weight and family meet the same
            // limits as the single properties.
            expandFont(out, value);
        }
    }
    return out;
}

// The temporary Cleaner lives until the end of this expression, so its reference to policy stays
// valid.
CleanMarkup cleanMarkup(std::string_view html, const MarkupPolicy& policy) { return Cleaner(policy).run(html); }

// Gives callers the folder in the form the Cleaner compares with, through the same per-thread
// table; empty when it cannot be resolved.
std::string resolvedPictureFolder(const std::string& folder) { return resolvedPath(folder); }

} // namespace vel
