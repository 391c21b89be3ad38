#pragma once
// The sound server's volumes and input lines, on libpulse: TAudioSet reads and sets the
// volume of the default output (kind 0) and the default input (kind 1); TAudioInputSet lists
// the ports of the default input (its recording lines) and switches between them. Every call
// talks to the server on its own short connection and gives up after a bounded wait, so a
// missing or stuck server costs at most that wait and reads as "nothing there".
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"

namespace vel {

// Volume kinds.
inline constexpr int kVolumeSpeaker = 0;     // default sink
inline constexpr int kVolumeMicrophone = 1;  // default source
inline constexpr int kVolumeWaveOut = 2;     // no separate line on this sound server
inline constexpr int kVolumeSynth = 3;       // no separate line on this sound server
inline constexpr uint32_t kVolumeMax = 65535;
inline constexpr uint32_t kVolumeMinIntervalMs = 30;

class TAudioSet {
public:
    // The process-wide one (system clock).
    static TAudioSet& instance();
    explicit TAudioSet(const Clock& clock, int timeoutMs = 1500);

    // Sets the line's volume (0..65535, beyond is taken as 65535) on all its channels. A call
    // less than 30 ms after the previous change (or the creation) does nothing; otherwise
    // the time is noted as the last change, and unknown kinds, no server or a failing step
    // leave the volume as it was. True when the server took the value.
    bool SetVolume(int kind, uint32_t value);
    // The line's volume (average of its channels, at most 65535); 0 when there is no server,
    // no such line or any step fails.
    uint32_t GetVolume(int kind) const;

private:
    const Clock& clock_;
    int timeoutMs_;
    uint32_t lastChange_;
};

// One recording line of the default input.
struct InputLine {
    std::string name;         // the port's name (what switching uses)
    std::string description;  // what the menu shows
    bool active = false;      // check mark: the port the server reports as active
    bool available = true;    // the server does not report it as unplugged
};

class TAudioInputSet {
public:
    explicit TAudioInputSet(int timeoutMs = 1500);

    // Reads the default input and its ports again. False when there is no server or no
    // input (hasInput() false then, the menu shows the single "no sound card" item); a
    // speaker's monitor does not count as an input.
    bool rebuild();
    bool hasInput() const { return hasInput_; }
    // The input's own name and description (the one item of an input without ports).
    const std::string& inputName() const { return inputName_; }
    const std::string& inputDescription() const { return inputDescription_; }
    const std::vector<InputLine>& lines() const { return lines_; }

    // Asks the server to make line `index` the active port, then reads back what it reports
    // (the check marks follow the server, also when it refused). False when the index is out
    // of range or the server refused or could not be reached.
    bool click(size_t index);
    // The same for a port named directly.
    bool selectPort(const std::string& port);

private:
    int timeoutMs_;
    bool hasInput_ = false;
    std::string inputName_;
    std::string inputDescription_;
    std::vector<InputLine> lines_;
};

// One output (sink) or input (source) of the sound server.
struct SoundDevice {
    std::string name;         // the server's name for it
    std::string description;  // what a list shows
    bool isDefault = false;
};
// The server's inputs (speaker monitors left out) or outputs, in the server's order; empty
// when there is no server.
std::vector<SoundDevice> listSoundDevices(bool inputs, int timeoutMs = 1500);

} // namespace vel
