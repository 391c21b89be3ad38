#pragma once
// Text at the edge between the logic (UTF-8 std::string, GBK in the configuration) and Qt.
#include <QString>

#include <string>
#include <string_view>

#include "core/gbk.h"

namespace vel::ui {

inline QString qs(std::string_view utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }
inline std::string u8(const QString& s) { return s.toStdString(); }
// Configuration values are kept as GBK bytes.
inline QString fromGbk(std::string_view gbk) { return qs(gbkToUtf8(gbk)); }

} // namespace vel::ui
