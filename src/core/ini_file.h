#pragma once
// INI files as the client has always kept them: sections and keys match without regard to
// case, the first of duplicate sections or keys wins, values are the stored bytes (GBK)
// with surrounding blanks and one pair of enclosing quotes removed. Reads come from the
// copy loaded at construction; every write changes that copy and saves the file at once
// (temporary file + rename), keeping all other lines, comments and line endings.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel {

// The application folder: every file of the client is named relative to it, the way the
// data files write them ("Skin\\Skin.ini"); appPath() turns such a name into a real path.
class AppFolder {
public:
    explicit AppFolder(std::string dir);
    const std::string& dir() const { return dir_; } // always ends with '/'
    std::string appPath(std::string_view rel) const;

private:
    std::string dir_;
};

class IniFile {
public:
    explicit IniFile(std::string path);

    const std::string& path() const { return path_; }
    bool exists() const { return exists_; }
    void reload();

    bool hasSection(std::string_view section) const;
    bool hasKey(std::string_view section, std::string_view key) const;

    std::string readString(std::string_view section, std::string_view key, std::string_view def) const;
    // Integer text (decimal, or hex after "$"/"0x"); the default when missing or not a number.
    int32_t readInteger(std::string_view section, std::string_view key, int32_t def) const;
    // Stored as an integer: non-zero is true.
    bool readBool(std::string_view section, std::string_view key, bool def) const;

    // Keys of a section in file order (first occurrence of each), and key/value pairs.
    std::vector<std::string> sectionKeys(std::string_view section) const;
    std::vector<std::pair<std::string, std::string>> sectionValues(std::string_view section) const;

    // Each write saves the file; false when it could not be written.
    bool writeString(std::string_view section, std::string_view key, std::string_view value);
    bool writeInteger(std::string_view section, std::string_view key, int32_t value);
    bool writeBool(std::string_view section, std::string_view key, bool value);

private:
    struct Line {
        std::string text;
        enum Kind { Other, Section, Key } kind = Other;
        std::string name; // section name or key, as written (trimmed)
    };
    static Line parse(std::string text);
    // Index of the section header line, or npos.
    size_t findSection(std::string_view section) const;
    // Index of the key line inside the section starting at header `sec`, or npos.
    size_t findKey(size_t sec, std::string_view key) const;
    const Line* keyLine(std::string_view section, std::string_view key) const;
    static std::string valueOf(const Line& line);
    bool save() const;

    std::string path_;
    std::vector<Line> lines_;
    std::string eol_ = "\r\n";
    bool finalEol_ = true;
    bool exists_ = false;
};

} // namespace vel
