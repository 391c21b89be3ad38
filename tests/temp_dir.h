/*
 * Ties a folder's life to an object: the constructor creates it, the file helpers take names
 * relative to it, and the destructor deletes it.
 */
#pragma once
// A temporary folder for the tests of every library.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vel::test {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "veltest.XXXXXX").string();
        // mkdtemp writes the unique name over the X's in place, so it needs the string's own
        // buffer.
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        // With an error code, a failed removal doesn't throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }

    void write(const std::string& rel, const std::string& text) const {
        auto p = std::filesystem::path(file(rel));
        // ofstream creates no folders, so "a/b.txt" needs "a" first.
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string read(const std::string& rel) const {
        // A missing file reads as "", like an empty one; exists() tells them apart.
        std::ifstream in(file(rel), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool exists(const std::string& rel) const { return std::filesystem::exists(file(rel)); }

private:
    std::string path_;
};

} // namespace vel::test
