#pragma once
// Debug log for caught failures ("TBufferUDP.DoReadPack: ..."). Silent unless a sink is
// installed (the client installs one writing to stderr when VEL_DEBUG is set; tests
// install a recorder). Never pass secrets to it.
#include <functional>
#include <string_view>

namespace vel {

using LogSink = std::function<void(std::string_view)>;

// Installs the sink (empty function = silent); returns the previous one.
LogSink setLogSink(LogSink sink);
void debugMessage(std::string_view text);

} // namespace vel
