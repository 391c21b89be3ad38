/*
 * Builds the emotion catalogue from Emotion.xml and answers lookups by code. The constructor fixes
 * the folder, reads the file and hands its text to loadXml, which fills the groups and the flat
 * thumbnail list side by side. Has and Find then search the groups one after another. A file that
 * is missing, malformed or of another shape leaves the catalogue empty without an error.
 */
#include "chat/emotion.h"

#include <pugixml.hpp>

#include <cstring>
#include <fstream>
#include <iterator>

namespace vel {

namespace {

// The first n characters of UTF-8 text (a character is a lead byte and its continuations).
std::string cutChars(std::string_view s, size_t n) {
    size_t i = 0, chars = 0;
    while (i < s.size()) {
        // Bytes of the form 10xxxxxx continue a character. The loop stops at the lead byte after
        // the n-th character, so that character keeps all its bytes.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == n) break;
            ++chars;
        }
        ++i;
    }
    return std::string(s.substr(0, i));
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

bool TEmotion::looksLikeImage(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    unsigned char h[8] = {};
    f.read(reinterpret_cast<char*>(h), sizeof h);
    const auto n = f.gcount();
    // Each signature is compared only when enough bytes were read, so a short file cannot match
    // through the zeros in the buffer.
    if (n >= 6 && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0)) return true;
    if (n >= 8 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0) return true;
    if (n >= 2 && h[0] == 'B' && h[1] == 'M') return true;
    if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return true;
    return false;
}

TEmotion::TEmotion(std::string folder, ImageCheck canLoad) : folder_(std::move(folder)) {
    // An empty folder gets no separator; "/" would turn relative names into paths from the root.
    if (!folder_.empty() && folder_.back() != '/' && folder_.back() != '\\') folder_.push_back('/');
    if (!canLoad) canLoad = &TEmotion::looksLikeImage;
    std::string xml;
    if (readFile(folder_ + "Emotion.xml", xml)) loadXml(xml, canLoad);
}

void TEmotion::loadXml(std::string_view xml, const ImageCheck& canLoad) {
    // Both lists are emptied together before parsing, so a failed load does not leave entries of
    // an earlier one.
    groups_.clear();
    images_.clear();
    pugi::xml_document doc;
    // pugixml leaves out the XML declaration by default; without this flag the test for it below
    // would refuse every document.
    auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_declaration);
    if (!res) return;
    // The node after the XML declaration must be the catalogue element.
    pugi::xml_node first = doc.first_child();
    if (!first || first.type() != pugi::node_declaration) return;
    pugi::xml_node root = first.next_sibling();
    if (!root || root.type() != pugi::node_element || std::strcmp(root.name(), "FACESETTING") != 0) return;

    for (pugi::xml_node g : root.children("CUSTOMFACEGROUP")) {
        TEmotionGroup group;
        group.name = g.attribute("name").value();
        // The count of thumbnails so far: if the first group keeps 3 entries, the second starts at
        // 3. The picture of entries[k] is images_[firstImage + k].
        group.firstImage = static_cast<int>(images_.size());
        for (pugi::xml_node f : g.children("FACE")) {
            TEmotionInfo e;
            // Codes are stored cut to 32 characters, so a longer one is found only by its
            // shortened form.
            e.id = cutChars(f.attribute("id").value(), 32);
            e.tip = cutChars(f.attribute("tip").value(), 30);
            e.chatFile = folder_ + f.child("FILEORG").text().get();
            e.fixedFile = folder_ + f.child("FILEFIXED").text().get();
            // An entry whose thumbnail cannot be loaded is left out, keeping entries and
            // thumbnails in step.
            if (!canLoad || !canLoad(e.fixedFile)) continue;
            // The path is copied here before the entry is moved into its group on the next line.
            images_.push_back(e.fixedFile);
            group.entries.push_back(std::move(e));
        }
        // A group stays in the list even when none of its entries was accepted.
        groups_.push_back(std::move(group));
    }
}

bool TEmotion::Has(std::string_view code) const {
    for (const auto& g : groups_)
        for (const auto& e : g.entries)
            if (e.id == code) return true;
    return false;
}

TEmotionInfo TEmotion::Find(std::string_view code) const {
    TEmotionInfo found;
    for (const auto& g : groups_)
        for (const auto& e : g.entries)
            if (e.id == code) {
                // The break leaves only the inner loop: the first match within a group counts, but
                // a match in a later group replaces it.
                found = e;
                break; // later groups may still override
            }
    return found;
}

} // namespace vel
