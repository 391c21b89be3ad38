// The sound server's volumes and input lines against the private PulseAudio daemon
// (scripts/pulse-test-env.sh): volumes of the default output and input round-trip, the 30 ms
// rule on the fake clock, the input's lines, a refused port switch, no input at all (a
// speaker's monitor is not a microphone) and no server at all (nothing hangs, reads give 0).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "devices/pulse_mixer.h"

namespace vel {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string unavailable(bool wantSource) {
    if (!env("ROOM_PULSE_UNAVAILABLE").empty()) return "no PulseAudio daemon: " + env("ROOM_PULSE_UNAVAILABLE");
    if (env("ROOM_PULSE_SINK").empty()) return "run through scripts/pulse-test-env.sh";
    if (wantSource != !env("ROOM_PULSE_SOURCE").empty())
        return wantSource ? "needs the daemon with its sine source" : "needs the daemon started with --no-source";
    return {};
}

#define SKIP_UNLESS_DAEMON(wantSource)                              \
    do {                                                            \
        const std::string why = unavailable(wantSource);            \
        if (!why.empty()) GTEST_SKIP() << why;                      \
    } while (0)

struct VolumeCase {
    int kind;
    uint32_t set;
    uint32_t read;
};

TEST(PulseMixer, VolumesOfDefaultOutputAndInputRoundTrip) {
    SKIP_UNLESS_DAEMON(true);
    FakeClock clock;
    TAudioSet mixer(clock);
    const VolumeCase cases[] = {
        {kVolumeSpeaker, 20000, 20000}, {kVolumeSpeaker, 65535, 65535}, {kVolumeSpeaker, 0, 0},
        {kVolumeMicrophone, 41000, 41000}, {kVolumeMicrophone, 70000, 65535}, // beyond: the top
        {kVolumeMicrophone, 1, 1},
    };
    for (const auto& c : cases) {
        clock.advance(kVolumeMinIntervalMs);
        EXPECT_TRUE(mixer.SetVolume(c.kind, c.set)) << c.kind << " " << c.set;
        EXPECT_EQ(mixer.GetVolume(c.kind), c.read) << c.kind << " " << c.set;
    }
    // Lines this sound server does not have: nothing set, read as 0.
    for (int kind : {kVolumeWaveOut, kVolumeSynth, -1, 9}) {
        clock.advance(kVolumeMinIntervalMs);
        EXPECT_FALSE(mixer.SetVolume(kind, 30000));
        EXPECT_EQ(mixer.GetVolume(kind), 0u);
    }
}

// Changes closer than 30 ms apart: only the first reaches the server.
TEST(PulseMixer, ChangesWithin30msAfterTheLastAreDropped) {
    SKIP_UNLESS_DAEMON(true);
    FakeClock clock;
    TAudioSet mixer(clock);
    EXPECT_FALSE(mixer.SetVolume(kVolumeSpeaker, 10000)); // at creation time
    clock.advance(30);
    ASSERT_TRUE(mixer.SetVolume(kVolumeSpeaker, 10000));
    clock.advance(10);
    EXPECT_FALSE(mixer.SetVolume(kVolumeSpeaker, 50000));
    EXPECT_EQ(mixer.GetVolume(kVolumeSpeaker), 10000u);
    clock.advance(19);
    EXPECT_FALSE(mixer.SetVolume(kVolumeSpeaker, 50000)); // 29 ms after the last change
    clock.advance(1);
    EXPECT_TRUE(mixer.SetVolume(kVolumeSpeaker, 50000));
    EXPECT_EQ(mixer.GetVolume(kVolumeSpeaker), 50000u);
}

// The sine source has no ports of its own: it is the input, with no lines to switch; a port
// the server does not know is refused and the lines stay as the server reports them.
TEST(PulseMixer, InputLinesFollowTheServer) {
    SKIP_UNLESS_DAEMON(true);
    TAudioInputSet inputs;
    ASSERT_TRUE(inputs.rebuild());
    EXPECT_TRUE(inputs.hasInput());
    EXPECT_EQ(inputs.inputName(), env("ROOM_PULSE_SOURCE"));
    EXPECT_FALSE(inputs.inputDescription().empty());
    EXPECT_TRUE(inputs.lines().empty());
    EXPECT_FALSE(inputs.click(0));
    EXPECT_FALSE(inputs.selectPort("analog-input-mic"));
    EXPECT_TRUE(inputs.hasInput());
    EXPECT_TRUE(inputs.lines().empty());
}

// The lists of the setup program: the sine source is the one input and the default, the
// null sink the one output; the sink's monitor is no input.
TEST(PulseMixer, DeviceListsLeaveMonitorsOut) {
    SKIP_UNLESS_DAEMON(true);
    const auto inputs = listSoundDevices(true);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].name, env("ROOM_PULSE_SOURCE"));
    EXPECT_TRUE(inputs[0].isDefault);
    const auto outputs = listSoundDevices(false);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].name, env("ROOM_PULSE_SINK"));
    EXPECT_TRUE(outputs[0].isDefault);
    EXPECT_FALSE(outputs[0].description.empty());
}

// Only the speaker's monitor is there: no input, the microphone reads 0 and cannot be set.
TEST(PulseMixerNoInput, MonitorIsNoMicrophone) {
    SKIP_UNLESS_DAEMON(false);
    FakeClock clock;
    TAudioSet mixer(clock);
    TAudioInputSet inputs;
    EXPECT_FALSE(inputs.rebuild());
    EXPECT_FALSE(inputs.hasInput());
    EXPECT_TRUE(listSoundDevices(true).empty());
    EXPECT_EQ(mixer.GetVolume(kVolumeMicrophone), 0u);
    clock.advance(kVolumeMinIntervalMs);
    EXPECT_FALSE(mixer.SetVolume(kVolumeMicrophone, 30000));
    clock.advance(kVolumeMinIntervalMs);
    EXPECT_TRUE(mixer.SetVolume(kVolumeSpeaker, 30000)); // the speaker is still there
}

// No server at all: every call gives up with nothing, and no server is started.
TEST(MixerNoServer, ReadsZeroAndSetsNothing) {
    const std::string saved = env("PULSE_SERVER");
    setenv("PULSE_SERVER", "unix:/nonexistent/room-test/native", 1);
    FakeClock clock;
    TAudioSet mixer(clock, 500);
    TAudioInputSet inputs(500);
    EXPECT_EQ(mixer.GetVolume(kVolumeSpeaker), 0u);
    EXPECT_EQ(mixer.GetVolume(kVolumeMicrophone), 0u);
    clock.advance(kVolumeMinIntervalMs);
    EXPECT_FALSE(mixer.SetVolume(kVolumeSpeaker, 1000));
    EXPECT_FALSE(inputs.rebuild());
    EXPECT_FALSE(inputs.hasInput());
    EXPECT_FALSE(inputs.click(0));
    EXPECT_TRUE(listSoundDevices(true, 500).empty());
    EXPECT_TRUE(listSoundDevices(false, 500).empty());
    if (saved.empty()) unsetenv("PULSE_SERVER");
    else setenv("PULSE_SERVER", saved.c_str(), 1);
}

} // namespace
} // namespace vel
