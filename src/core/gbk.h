#pragma once
// The one place where text changes encoding. Wire records and shipped data files hold GBK
// (the client's ANSI code page); the UI, logs and roombot use UTF-8.
#include <string>
#include <string_view>

namespace vel {

// Bytes that are not valid in the source encoding become U+FFFD / '?' rather than failing.
std::string gbkToUtf8(std::string_view gbk);
std::string utf8ToGbk(std::string_view utf8);

// GBK text from a UTF-8 literal, for the system's fixed texts.
inline std::string gbk(std::string_view utf8) { return utf8ToGbk(utf8); }

} // namespace vel
