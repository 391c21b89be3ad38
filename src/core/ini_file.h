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
// The shipped files are read from dir(); the files a user changes (settings, recent IDs,
// the per-user folders) live in configDir() and dataDir(), which are dir() itself for a
// portable copy (and for tests), and the user's own folders for an installed client.
class AppFolder {
public:
    // One folder for everything, unless the process has placed the user's files of this
    // folder elsewhere (placeUserFiles).
    explicit AppFolder(std::string dir);
    // Shipped files from dir, the user's settings in config, the user's other files in data.
    AppFolder(std::string dir, std::string config, std::string data);

    const std::string& dir() const { return dir_; } // always ends with '/'
    const std::string& configDir() const { return config_; }
    const std::string& dataDir() const { return data_; }
    bool portable() const { return config_ == dir_ && data_ == dir_; }

    std::string appPath(std::string_view rel) const;
    // The shipped file of that name, wherever the user's copy lives.
    std::string shippedPath(std::string_view rel) const;

    // From now on every AppFolder made for folder.dir() takes folder's config and data
    // folders (set once at start, before other threads run).
    static void placeUserFiles(const AppFolder& folder);

private:
    std::string dir_;
    std::string config_;
    std::string data_;
};

// Where a file of the application folder belongs: the shipped files stay in the folder;
// Config.ini, AVSet.ini, LoginInfo.dat (the recent IDs), Skin\\Skin.ini (the chosen skin)
// and a per-user folder's Config.ini are settings; every other file of a per-user folder
// (named by the user ID) is the user's data.
enum class FileHome { Shipped, Config, Data };
FileHome fileHome(std::string_view rel);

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

    // Section names in file order (first occurrence of each).
    std::vector<std::string> sectionNames() const;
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
