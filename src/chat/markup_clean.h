#pragma once
// The allow-list cleaning of chat markup, on a real HTML parser (gumbo).
//
// Two sources of markup reach a chat view:
//   - member text (chat and horn messages, the text of a room notice): only plain text
//     formatting survives (a few inline and block elements, font colour/face/size, pictures
//     of the application's Picture folder, style reduced to the property allow-list below);
//     no class, id, data or event attribute; anchors lose their element and keep their text,
//     so that no member-written target ever acts as one of the client's links;
//   - client lines (what the line builders and the panel compose, with their line and part
//     classes and the client's own link[...] anchors): the same element and style allow-list,
//     plus classes and non-script link targets, with pictures from local files only.
// Either way the result is a balanced fragment (every element closed within it), so a line
// can never reach into the markup around it, and nothing that loads from the network or runs
// a script is left. Texts are UTF-8.
#include <string>
#include <string_view>

namespace vel {

struct MarkupPolicy {
    enum class Source { Member, Client };
    Source source = Source::Member;
    // The application's Picture folder (absolute). A member picture must resolve below it;
    // empty: no member picture is kept.
    std::string pictureFolder;
    // Folder that relative picture paths resolve against (the application folder).
    std::string baseFolder;
};

struct CleanMarkup {
    std::string html;
    // False when nothing would show: no text other than blanks and no picture.
    bool visible = false;
};

CleanMarkup cleanMarkup(std::string_view html, const MarkupPolicy& policy);

// The folder as member pictures are checked against: "..", "." and symbolic links resolved.
std::string resolvedPictureFolder(const std::string& folder);

// A style attribute reduced to the allowed properties (colour, background colour, font
// family/size/weight/style, the font shorthand written out as those, text decoration, text
// alignment) with checked values, after CSS comments and escapes are decoded. Returns
// "prop:value;" declarations, empty when none is left.
std::string cleanStyle(std::string_view css);

} // namespace vel
