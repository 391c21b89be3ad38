#pragma once
// Text helpers of the room: plain text out of member HTML, byte cuts that keep GBK
// characters whole, and the local time of a chat line.
#include <cstddef>
#include <string>
#include <string_view>

namespace vel {

// Removes every span from a '<' to the next '>' while a '<' comes before the first '>',
// then cuts before the first CR LF. Safe on GBK: '<' and '>' are never trail bytes.
std::string makePlain(std::string_view text);

// The longest prefix of at most maxBytes bytes that does not split a GBK double-byte
// character.
std::string cutGbk(std::string_view gbkText, size_t maxBytes);

// The local wall-clock time as "H:mm:ss".
std::string localTimeText();

} // namespace vel
