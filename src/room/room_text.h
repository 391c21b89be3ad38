#pragma once
// Text helpers of the room: plain text out of member HTML and the local time of a chat
// line. The GBK-safe byte cut (cutGbk) lives in core/text.h; this header brings it along.
#include "core/text.h"  // cutGbk

#include <cstddef>
#include <string>
#include <string_view>

namespace vel {

// Removes every span from a '<' to the next '>' while a '<' comes before the first '>',
// then cuts before the first CR LF. Safe on GBK: '<' and '>' are never trail bytes.
std::string makePlain(std::string_view text);

// The local wall-clock time as "H:mm:ss".
std::string localTimeText();

} // namespace vel
