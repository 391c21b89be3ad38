/*
 * Decides where the application's files live and reads and writes ini files without losing their
 * layout. AppFolder sorts a relative name with fileHome and puts the matching folder in front of
 * it. IniFile keeps the file as a list of lines, comments and blanks included; look-ups scan that
 * list, and each write changes one line or adds a few, then saves the whole list at once. Names
 * compare without regard to case, and the first match wins.
 */
#include "core/ini_file.h"

#include "core/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <fstream>
#include <sstream>

namespace vel {

namespace {

std::string withSlash(std::string dir) {
    if (dir.empty()) dir = "./";
    if (dir.back() != '/') dir.push_back('/');
    return dir;
}

// The name with '/' separators and no leading separator.
std::string relativeName(std::string_view rel) {
    std::string out;
    size_t i = 0;
    while (i < rel.size() && (rel[i] == '\\' || rel[i] == '/')) ++i;
    for (; i < rel.size(); ++i) out.push_back(rel[i] == '\\' ? '/' : rel[i]);
    return out;
}

// Process-wide list of folders whose settings and data live elsewhere; `lock` guards `folders`.
struct PlacedFolders {
    std::mutex lock;
    std::vector<AppFolder> folders;
};
// Built on first use, so an AppFolder made during static initialisation finds it ready.
PlacedFolders& placed() {
    static PlacedFolders p;
    return p;
}

} // namespace

// Without a registered placement, all three folders are the same. The match is on the text of
// `dir` after the slash is added, so "app" finds "app/" but "./app" does not. When a folder was
// registered twice, the later entry wins.
AppFolder::AppFolder(std::string dir) : dir_(withSlash(std::move(dir))), config_(dir_), data_(dir_) {
    PlacedFolders& p = placed();
    std::lock_guard<std::mutex> g(p.lock);
    for (const AppFolder& f : p.folders)
        if (f.dir_ == dir_) {
            config_ = f.config_;
            data_ = f.data_;
        }
}

AppFolder::AppFolder(std::string dir, std::string config, std::string data)
    : dir_(withSlash(std::move(dir))), config_(withSlash(std::move(config))), data_(withSlash(std::move(data))) {}

// Only AppFolder objects constructed from the single folder name after this call pick up the
// placement; existing ones keep their paths.
void AppFolder::placeUserFiles(const AppFolder& folder) {
    PlacedFolders& p = placed();
    std::lock_guard<std::mutex> g(p.lock);
    p.folders.push_back(folder);
}

// Sorts by name alone, without touching the disk. "10023\Config.ini" and plain "10023" are Config,
// "10023/reply.txt" is Data, and "Skin/a.bmp" is Shipped because its first part is not all digits.
FileHome fileHome(std::string_view relText) {
    const std::string rel = relativeName(relText);
    for (const char* name : {"Config.ini", "AVSet.ini", "LoginInfo.dat", "Skin/Skin.ini"})
        if (equalsNoCase(rel, name)) return FileHome::Config;
    const size_t slash = rel.find('/');
    const std::string_view first = std::string_view(rel).substr(0, slash);
    const bool userFolder =
        !first.empty() && std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!userFolder) return FileHome::Shipped;
    const std::string_view rest = slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(slash + 1);
    return rest.empty() || equalsNoCase(rest, "Config.ini") ? FileHome::Config : FileHome::Data;
}

std::string AppFolder::appPath(std::string_view rel) const {
    switch (fileHome(rel)) {
    case FileHome::Config: return config_ + relativeName(rel);
    case FileHome::Data: return data_ + relativeName(rel);
    case FileHome::Shipped: break;
    }
    return shippedPath(rel);
}

std::string AppFolder::shippedPath(std::string_view rel) const { return dir_ + relativeName(rel); }

IniFile::IniFile(std::string path) : path_(std::move(path)) { reload(); }

IniFile::Line IniFile::parse(std::string text) {
    Line line;
    std::string_view t = trimBlanks(text);
    if (!t.empty() && t.front() == '[') {
        size_t close = t.find(']');
        if (close != std::string_view::npos) {
            line.kind = Line::Section;
            line.name = std::string(trimBlanks(t.substr(1, close - 1)));
        }
    } else if (!t.empty() && t.front() != ';') {
        size_t eq = t.find('=');
        if (eq != std::string_view::npos && eq > 0) {
            line.kind = Line::Key;
            line.name = std::string(trimBlanks(t.substr(0, eq)));
            if (line.name.empty()) line.kind = Line::Other;
        }
    }
    // Moved only now because `t` is a view into `text`; the names above had to be copied first.
    line.text = std::move(text);
    return line;
}

void IniFile::reload() {
    lines_.clear();
    std::ifstream in(path_, std::ios::binary);
    // A file that cannot be opened leaves an empty list, so reads return their defaults and a
    // later write can create it.
    exists_ = static_cast<bool>(in);
    if (!in) return;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    // One CRLF anywhere, or no line break at all, selects CRLF; only a file with nothing but LF
    // keeps LF. Since saving puts this ending after each line, a mixed file becomes uniform.
    eol_ = all.find("\r\n") != std::string::npos || all.find('\n') == std::string::npos ? "\r\n" : "\n";
    // Remembers whether the last line was terminated, so that save() can reproduce it.
    finalEol_ = all.empty() || all.back() == '\n';
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        size_t end = nl == std::string::npos ? all.size() : nl;
        std::string text = all.substr(pos, end - pos);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        lines_.push_back(parse(std::move(text)));
        pos = nl == std::string::npos ? all.size() : nl + 1;
    }
}

size_t IniFile::findSection(std::string_view section) const {
    std::string want = foldCase(trimBlanks(section));
    for (size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].kind == Line::Section && foldCase(lines_[i].name) == want) return i;
    return std::string::npos;
}

// Stops at the next section header, so a key under a second section of the same name is not found.
size_t IniFile::findKey(size_t sec, std::string_view key) const {
    std::string want = foldCase(trimBlanks(key));
    for (size_t i = sec + 1; i < lines_.size() && lines_[i].kind != Line::Section; ++i)
        if (lines_[i].kind == Line::Key && foldCase(lines_[i].name) == want) return i;
    return std::string::npos;
}

const IniFile::Line* IniFile::keyLine(std::string_view section, std::string_view key) const {
    size_t sec = findSection(section);
    if (sec == std::string::npos) return nullptr;
    size_t k = findKey(sec, key);
    return k == std::string::npos ? nullptr : &lines_[k];
}

std::string IniFile::valueOf(const Line& line) {
    std::string_view t = line.text;
    // Splits at the first '=' only: "u=a?b=1" gives "a?b=1".
    std::string_view v = trimBlanks(t.substr(t.find('=') + 1));
    // Strips one matching pair of quotes, which keeps blanks inside them. The size test leaves a
    // lone quote character as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

bool IniFile::hasSection(std::string_view section) const { return findSection(section) != std::string::npos; }

bool IniFile::hasKey(std::string_view section, std::string_view key) const {
    return keyLine(section, key) != nullptr;
}

std::string IniFile::readString(std::string_view section, std::string_view key, std::string_view def) const {
    const Line* l = keyLine(section, key);
    return l ? valueOf(*l) : std::string(def);
}

int32_t IniFile::readInteger(std::string_view section, std::string_view key, int32_t def) const {
    const Line* l = keyLine(section, key);
    if (!l) return def;
    // A value that does not parse counts as missing and gives the default.
    return parseInt32(valueOf(*l)).value_or(def);
}

bool IniFile::readBool(std::string_view section, std::string_view key, bool def) const {
    return readInteger(section, key, def ? 1 : 0) != 0;
}

std::vector<std::pair<std::string, std::string>> IniFile::sectionValues(std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> out;
    size_t sec = findSection(section);
    if (sec == std::string::npos) return out;
    std::vector<std::string> seen;
    for (size_t i = sec + 1; i < lines_.size() && lines_[i].kind != Line::Section; ++i) {
        if (lines_[i].kind != Line::Key) continue;
        // Repeated keys are dropped after the first, so the list agrees with what readString
        // returns.
        std::string folded = foldCase(lines_[i].name);
        bool dup = false;
        for (const auto& s : seen) dup = dup || s == folded;
        if (dup) continue;
        seen.push_back(std::move(folded));
        out.emplace_back(lines_[i].name, valueOf(lines_[i]));
    }
    return out;
}

std::vector<std::string> IniFile::sectionNames() const {
    std::vector<std::string> out;
    for (const Line& line : lines_) {
        // findSection gives the first line of that name, so a header at any other index is a
        // repeat and is skipped.
        if (line.kind != Line::Section || findSection(line.name) != size_t(&line - lines_.data())) continue;
        out.push_back(line.name);
    }
    return out;
}

std::vector<std::string> IniFile::sectionKeys(std::string_view section) const {
    std::vector<std::string> out;
    for (auto& kv : sectionValues(section)) out.push_back(std::move(kv.first));
    return out;
}

// Changes the list first and then rewrites the file. If saving fails the result is false, but the
// new value stays in memory and goes out with the next successful save.
bool IniFile::writeString(std::string_view section, std::string_view key, std::string_view value) {
    std::string keyText(trimBlanks(key));
    std::string lineText = keyText + "=" + std::string(value);
    size_t sec = findSection(section);
    if (sec == std::string::npos) {
        // Sets the new section off with a blank line, unless the file is empty or already ends in
        // one.
        if (!lines_.empty() && !trimBlanks(lines_.back().text).empty()) lines_.push_back(parse(""));
        lines_.push_back(parse(concat({"[", trimBlanks(section), "]"})));
        lines_.push_back(parse(lineText));
    } else {
        size_t k = findKey(sec, key);
        if (k != std::string::npos) {
            lines_[k] = parse(lineText);
        } else {
            // Insert after the last key line of the section (blank lines before the next
            // section stay where they are).
            size_t at = sec + 1;
            // For "[A]", "x=1", a blank and "[B]", `at` ends as 2, just after x=1. A section
            // without keys gets the line right below its header.
            for (size_t i = sec + 1; i < lines_.size() && lines_[i].kind != Line::Section; ++i)
                if (lines_[i].kind == Line::Key) at = i + 1;
            lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), parse(lineText));
        }
    }
    finalEol_ = true;
    bool ok = save();
    exists_ = exists_ || ok;
    return ok;
}

bool IniFile::writeInteger(std::string_view section, std::string_view key, int32_t value) {
    return writeString(section, key, std::to_string(value));
}

bool IniFile::writeBool(std::string_view section, std::string_view key, bool value) {
    return writeString(section, key, value ? "1" : "0");
}

// Writes a temporary file and renames it over the old one, so a reader sees either the old content
// or the new, never a half-written file.
bool IniFile::save() const {
    std::string all;
    for (size_t i = 0; i < lines_.size(); ++i) {
        all += lines_[i].text;
        if (i + 1 < lines_.size() || finalEol_) all += eol_;
    }
    // Placed beside the target because rename() cannot cross file systems; mkstemp replaces the
    // X's in `tmp` itself.
    std::string tmp = path_ + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    struct stat st {};
    // mkstemp creates files readable by the owner alone, so the old file's permissions are carried
    // over, with 0644 for a new file.
    mode_t mode = ::stat(path_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    // write() may accept only part of the data, so `done` tracks the progress; an interrupted call
    // is simply repeated.
    while (ok && done < all.size()) {
        ssize_t n = ::write(fd, all.data() + done, all.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that a crash does not leave the real name pointing at data
    // that never reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // close() stands first so the descriptor is released even when an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tmp.c_str(), path_.c_str()) == 0;
    // On failure only the temporary file is removed; the old file is still in place.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

} // namespace vel
