#pragma once
// Where the client keeps what a user changes. The application folder of an installed client
// is read-only: settings go to $XDG_CONFIG_HOME/roomclient, the user's other files (the
// per-user folders' contents) to $XDG_DATA_HOME/roomclient, both seeded from the shipped
// folder on first start. A file named "portable" in the application folder keeps every file
// in that folder instead (a copy carried on a stick, the build's own tree for a developer
// who wants it so).
#include "core/ini_file.h"

#include <string>
#include <vector>

namespace vel {

constexpr const char* kPortableMarker = "portable";

// The environment values the user's folders are made from.
struct UserHome {
    std::string xdgConfigHome;
    std::string xdgDataHome;
    std::string home;

    static UserHome fromEnvironment();
};

// $XDG_CONFIG_HOME/roomclient, else $HOME/.config/roomclient. A relative XDG value is
// ignored, as the base directory rules say.
std::string userConfigFolder(const UserHome& env);
// $XDG_DATA_HOME/roomclient, else $HOME/.local/share/roomclient.
std::string userDataFolder(const UserHome& env);

// The application folder shippedDir as this user sees it: portable with the marker, else
// with the user's own settings and data folders.
AppFolder appFolderFor(const std::string& shippedDir, const UserHome& env);

struct SeedResult {
    bool ok = true;
    std::string error;               // what could not be made, for the user
    std::vector<std::string> copied; // relative names seeded this time
    std::vector<std::string> merged; // relative names of the user's files given new keys
};

// Makes the user's folders (mode 0700) and copies into them every shipped settings or
// per-user file they lack; a file the user already has is never replaced, so a second
// start or a newer shipped folder keeps the user's changes. A settings file (*.ini) the
// user has gains the keys a newer shipped copy brings and his lacks; his values stay.
// Nothing to do when portable.
SeedResult seedUserFiles(const AppFolder& folder);

// What a program of the application folder does first: choose the layout, seed the user's
// folders and place them for every AppFolder made later. When the user's folders cannot be
// made, everything stays in the application folder and `error` says why (for the user).
struct OpenedAppFolder {
    AppFolder folder;
    std::string error;
};
OpenedAppFolder openAppFolder(const std::string& shippedDir, const UserHome& env);

} // namespace vel
