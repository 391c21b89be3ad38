#pragma once
// The text of a chat, system or horn line on its way into a view (emotion codes to
// pictures, masked words, removal of active content), and the reduction of the chat
// editor's HTML to the compact message that is sent. Texts are UTF-8.
#include <functional>
#include <string>
#include <string_view>

#include "chat/markup_clean.h"
#include "chat/regex.h"

namespace vel {

class TEmotion;

using FileExists = std::function<bool(const std::string& path)>;
// std::filesystem's answer (regular file).
bool fileExistsOnDisk(const std::string& path);

// Number of UTF-16 code units of a UTF-8 text (a byte that does not start a valid sequence
// counts as one unit).
size_t utf16Length(std::string_view utf8);

// Every "{" + 32 letters or digits + "}" whose code the catalogue holds and whose chat
// picture exists becomes <IMG src="picture">; other tokens stay as typed.
std::string replaceEmotionCodes(std::string_view text, const TEmotion* emotions, const FileExists& exists);

// The chat filter: each distinct match of the expression is replaced, wherever it occurs, by
// one "X" per UTF-16 unit of the match. An empty expression, or one that does not compile,
// masks nothing.
class WordFilter {
public:
    WordFilter() = default;
    explicit WordFilter(std::string_view pattern);

    bool active() const { return re_.valid(); }
    const std::string& pattern() const { return pattern_; }
    const std::string& error() const { return re_.error(); }
    std::string apply(std::string_view text) const;

private:
    std::string pattern_;
    Regex re_;
};

// First pass over member-written HTML: script elements (with their content), comments,
// event-handler attributes (on...), "srcdoc", script and data URLs and script-bearing style
// values are removed; every other tag is written back normalised (attribute values quoted)
// and every '<' or '>' that does not start or end a tag becomes text. The result never holds
// a script element or an on* attribute. Lines use the allow-list of cleanMarkup instead.
std::string removeActiveContent(std::string_view html);

// The message pipeline of chat, system and horn texts: emotion codes, then the filter, then
// the allow-list cleaning of the policy (member or client markup).
CleanMarkup messageToLine(std::string_view text, const TEmotion* emotions, const WordFilter& filter,
                          const FileExists& exists, const MarkupPolicy& policy);

// The chat editor's body HTML reduced to the message that is sent: body and paragraph
// wrappers and anchors removed, paragraphs after the first turned into <BR>, emotion pictures
// turned into "{code}", blanks trimmed.
std::string ReduceEditorHtml(std::string_view bodyHtml, const TEmotion* emotions);

// Pasted plain text as editor HTML: '<' and '>' as entities, line ends as <br>.
std::string PasteTextToHtml(std::string_view text);
// The name of a dropped Internet shortcut: ".URL" removed (any case), then as pasted text.
std::string DropShortcutToHtml(std::string_view fileName);

} // namespace vel
