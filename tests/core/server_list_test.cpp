/*
 * Checks how server addresses reach the client: from a list file read through a key library, from
 * a raw buffer, from a typed host list, and through the client settings that choose between these.
 * The list file tests set VEL_SERVER_LIST before each case and clear it afterwards, so the library
 * reads a file in a temporary folder. They fill that file with the real tool or by hand. Entries
 * that hold no usable address come back as 0 and keep their position, and a list ends at six
 * entries.
 */
#include "core/bytes.h"
#include "core/codecs.h"
#include "core/identity.h"
#include "core/client_config.h"
#include "core/server_list.h"
#include "../temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace vel {
namespace {

using test::TempDir;

// Returns the tool's exit code, or -1 when it can't be started or is ended by a signal. A test
// that expects a refusal with EXPECT_NE(…, 0) therefore also passes on -1.
int runTool(std::vector<std::string> args) {
    args.insert(args.begin(), SERVERLIST_TOOL);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change between this loop and
    // the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0); // the refusal message
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Points the library at a list file for the duration of a test.
struct ServerListEnv : ::testing::Test {
    TempDir dir;
    // Built from dir, so it has to stay declared after it.
    std::string listFile = dir.file("servers.txt");
    void SetUp() override { setenv("VEL_SERVER_LIST", listFile.c_str(), 1); }
    void TearDown() override { unsetenv("VEL_SERVER_LIST"); }
};

TEST_F(ServerListEnv, ToolFileThroughRealLibrary) {
    ASSERT_EQ(runTool({"--key", "k3y", "-o", listFile, "127.0.0.9", "localhost", "127.1.2.3"}), 0);
    EXPECT_EQ(loadServerList(KEYCLIENT_LIBRARY, "k3y"),
              (std::vector<uint32_t>{ipv4(127, 0, 0, 9), ipv4(127, 0, 0, 1), ipv4(127, 1, 2, 3)}));
    // Entries made with another key do not resolve: address 0, but the place is kept.
    EXPECT_EQ(loadServerList(KEYCLIENT_LIBRARY, "wrong"), (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(ServerListEnv, ToolRefusesWhatDoesNotFit) {
    EXPECT_NE(runTool({"-o", listFile, std::string(33, 'h')}), 0); // entry would be 112 characters
    // Seven hosts are one more than the list holds.
    EXPECT_NE(runTool({"-o", listFile, "a", "b", "c", "d", "e", "f", "g"}), 0);
    // Has to run before the accepted call below, which creates the file.
    EXPECT_FALSE(std::filesystem::exists(listFile));
    EXPECT_EQ(runTool({"-o", listFile, std::string(32, 'h')}), 0); // 80 characters fit
}

TEST_F(ServerListEnv, BadLinesAndLimits) {
    const std::string key = "mq7#vl!2z";
    std::string text = "# comment\n\n" + encodeAesText("127.0.0.2", key) + "\r\n" + "not hex\n" +
                       encodeAesText("", key) + "\n" + std::string(101, 'A') + "\n"; // too long: skipped
    for (int i = 0; i < 6; ++i) text += encodeAesText("127.0.1." + std::to_string(i), key) + "\n";
    dir.write("servers.txt", text);
    std::vector<uint32_t> got = loadServerList(KEYCLIENT_LIBRARY, key);
    EXPECT_EQ(got, (std::vector<uint32_t>{ipv4(127, 0, 0, 2), 0, 0, ipv4(127, 0, 1, 0), ipv4(127, 0, 1, 1),
                                          ipv4(127, 0, 1, 2)}));
}

TEST_F(ServerListEnv, FoundInApplicationFolderOrMissing) {
    dir.write("servers.txt", encodeAesText("127.0.0.3", "mq7#vl!2z") + "\n");
    std::filesystem::path lib(KEYCLIENT_LIBRARY);
    // The library is named without its folder, so it is found only through the folder given as the
    // third argument.
    EXPECT_EQ(loadServerList(lib.filename().string(), "mq7#vl!2z", lib.parent_path().string()),
              (std::vector<uint32_t>{ipv4(127, 0, 0, 3)}));
    EXPECT_TRUE(loadServerList("velmo_missing.key", "mq7#vl!2z", dir.path()).empty());
    // A library without KeyClient.
    EXPECT_TRUE(loadServerList("libm.so.6", "mq7#vl!2z").empty());
}

TEST(ServerListBuffer, ClampsCountAndLengths) {
    const std::string key = "mq7#vl!2z";
    uint8_t buf[kServerListBufferSize] = {};
    // Writes one entry: a length byte, then at most 100 characters, after the 4-byte count. The
    // length is passed separately so that it can disagree with the text.
    auto put = [&](size_t i, const std::string& text, uint8_t len) {
        uint8_t* e = buf + 4 + kServerListEntrySize * i;
        e[0] = len;
        std::memcpy(e + 1, text.data(), std::min<size_t>(text.size(), 100));
    };
    for (size_t i = 0; i < 6; ++i) put(i, encodeAesText("127.0.0.5", key), 48);
    put(1, encodeAesText("127.0.0.6", key), 255); // length beyond the entry: cut to 100
    // A count of 1000 is cut to the six entries; the negative one below gives an empty list.
    storeLE<int32_t>(buf, 1000);
    auto got = parseServerList(buf, key);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], ipv4(127, 0, 0, 5));
    EXPECT_EQ(got[1], 0u); // 100 characters of a 48-character entry plus zeros: not whole blocks
    storeLE<int32_t>(buf, -3);
    EXPECT_TRUE(parseServerList(buf, key).empty());
}

// Commas, spaces and tabs all separate hosts, and empty pieces are ignored. A name that does not
// resolve is dropped here, while the list file keeps its place as 0. The seventh address of the
// last case is cut.
TEST(ServerListHosts, ParsesResolvesAndLimits) {
    struct Case {
        const char* text;
        std::vector<uint32_t> want;
    } cases[] = {
        {"", {}},
        {"127.0.0.7", {ipv4(127, 0, 0, 7)}},
        {" 127.0.0.7, localhost\t127.0.0.9 ", {ipv4(127, 0, 0, 7), ipv4(127, 0, 0, 1), ipv4(127, 0, 0, 9)}},
        {",,no-such-host.invalid,127.0.0.8,", {ipv4(127, 0, 0, 8)}},
        {"127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 127.0.0.7",
         {ipv4(127, 0, 0, 1), ipv4(127, 0, 0, 2), ipv4(127, 0, 0, 3), ipv4(127, 0, 0, 4), ipv4(127, 0, 0, 5),
          ipv4(127, 0, 0, 6)}},
    };
    for (const Case& c : cases) EXPECT_EQ(serversFromHosts(c.text), c.want) << c.text;
}

TEST(ServerListHosts, CommandLineBeatsSettingsBeatsLibrary) {
    TempDir dir;
    dir.write("Config.ini", "[Servers]\r\nHosts=127.0.0.21\r\n");
    const std::string app = dir.path() + "/";
    // The library does not exist, so the address can only come from Config.ini.
    EXPECT_EQ(TvelChatCFG(app, {"velmo_missing.key", app + "keys"}).serverList(),
              std::vector<uint32_t>{ipv4(127, 0, 0, 21)});
    TvelChatCFG cfg(app, {"velmo_missing.key", app + "keys"});
    cfg.useServerHosts("127.0.0.22");
    EXPECT_EQ(cfg.serverList(), std::vector<uint32_t>{ipv4(127, 0, 0, 22)});
    cfg.load(); // a reload keeps the command line's choice
    EXPECT_EQ(cfg.serverList(), std::vector<uint32_t>{ipv4(127, 0, 0, 22)});
    TempDir empty;
    const std::string none = empty.path() + "/";
    EXPECT_TRUE(TvelChatCFG(none, {"velmo_missing.key", none + "keys"}).serverList().empty());
}

} // namespace
} // namespace vel
