/*
 * Chooses between a portable layout and per-user folders, and fills the latter from the shipped
 * tree. openAppFolder drives the sequence: appFolderFor picks the layout, seedUserFiles copies or
 * merges file by file, and placeUserFiles gets the result last. Problems come back as text in the
 * results, and a failure on one file does not stop the walk over the others.
 */
#include "core/user_folders.h"

#include "core/text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vel {

namespace fs = std::filesystem;

namespace {

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string baseFolder(const std::string& xdg, const UserHome& env, const char* fallback) {
    // With HOME=/home/u, a relative XDG value such as "conf" and the fallback "/.config", the
    // result is /home/u/.config/roomclient. Without HOME the path starts at the current directory.
    if (!xdg.empty() && xdg.front() == '/') return xdg + "/roomclient";
    return (env.home.empty() ? std::string(".") : env.home) + fallback + "/roomclient";
}

// mkdir -p; the folders it makes are the user's own (0700).
bool makeFolder(const std::string& path, std::string& error) {
    std::error_code ec;
    fs::path p(path);
    fs::path sofar;
    // "/a/b" yields the parts "/", "a" and "b", so sofar grows to "/", "/a" and "/a/b". A trailing
    // slash yields an empty part, which is skipped.
    for (const fs::path& part : p) {
        sofar /= part;
        if (part.empty() || fs::is_directory(sofar, ec)) continue;
        // mkdir also fails when another process made the folder a moment earlier; the second check
        // accepts that case.
        if (::mkdir(sofar.c_str(), 0700) != 0 && !fs::is_directory(sofar, ec)) {
            error = sofar.string() + ": " + std::generic_category().message(errno);
            return false;
        }
    }
    return true;
}

// Adds to the user's settings file every key of the shipped one that it lacks.
bool addMissingKeys(const std::string& shippedFile, const std::string& userFile) {
    const IniFile shipped(shippedFile);
    IniFile user(userFile);
    bool changed = false;
    for (const std::string& section : shipped.sectionNames())
        for (const auto& [key, value] : shipped.sectionValues(section))
            if (!user.hasKey(section, key)) {
                // Blanks at either end were kept by quotes, and are again.
                const bool quote = value != trimBlanks(value);
                // writeString stands left of the || so that it still runs for later keys once
                // changed is true.
                changed = user.writeString(section, key, quote ? concat({"\"", value, "\""}) : value) || changed;
            }
    return changed;
}

} // namespace

UserHome UserHome::fromEnvironment() {
    return UserHome{envText("XDG_CONFIG_HOME"), envText("XDG_DATA_HOME"), envText("HOME")};
}

std::string userConfigFolder(const UserHome& env) { return baseFolder(env.xdgConfigHome, env, "/.config"); }
std::string userDataFolder(const UserHome& env) { return baseFolder(env.xdgDataHome, env, "/.local/share"); }

AppFolder appFolderFor(const std::string& shippedDir, const UserHome& env) {
    AppFolder shipped(shippedDir, shippedDir, shippedDir);
    std::error_code ec;
    if (fs::exists(shipped.shippedPath(kPortableMarker), ec)) return shipped;
    return AppFolder(shippedDir, userConfigFolder(env), userDataFolder(env));
}

SeedResult seedUserFiles(const AppFolder& folder) {
    SeedResult r;
    if (folder.portable()) return r;
    if (!makeFolder(folder.configDir(), r.error) || !makeFolder(folder.dataDir(), r.error)) {
        r.ok = false;
        return r;
    }
    std::error_code ec;
    const fs::path root(folder.dir());
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (fileHome(rel) == FileHome::Shipped) continue;
        const fs::path target(folder.appPath(rel));
        // symlink_status looks at the link itself, so even a dangling link counts as the user's
        // file and is not copied over.
        if (fs::exists(fs::symlink_status(target, e2))) {
            if (target.extension() == ".ini" && addMissingKeys(it->path().string(), target.string()))
                r.merged.push_back(rel);
            continue;
        }
        if (!makeFolder(target.parent_path().string(), r.error)) {
            r.ok = false;
            continue;
        }
        // A fresh copy the user can change (shipped files may be read-only).
        if (!fs::copy_file(it->path(), target, fs::copy_options::none, e2)) {
            // The walk goes on after a failure; error then holds the text of the latest one.
            r.ok = false;
            r.error = target.string() + ": " + e2.message();
            continue;
        }
        // The copy takes over the source's mode, so a shipped 0444 file becomes 0644 here.
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, e2);
        r.copied.push_back(rel);
    }
    return r;
}

OpenedAppFolder openAppFolder(const std::string& shippedDir, const UserHome& env) {
    OpenedAppFolder out{appFolderFor(shippedDir, env), {}};
    if (out.folder.portable()) return out;
    SeedResult seeded = seedUserFiles(out.folder);
    // Only a missing settings folder forces the fallback to the shipped folder. A partly failed
    // seeding keeps the user's layout and just reports the error.
    if (!seeded.ok && !std::filesystem::is_directory(out.folder.configDir())) {
        out.error = seeded.error;
        out.folder = AppFolder(shippedDir, shippedDir, shippedDir);
        return out;
    }
    if (!seeded.ok) out.error = seeded.error;
    AppFolder::placeUserFiles(out.folder);
    return out;
}

} // namespace vel
