/*
 * Reads the skin list once at construction and turns an index into a style sheet for the whole
 * application plus a window colour. Construction and setSkinIndex both go through apply; only
 * setSkinIndex writes the choice back. An index whose file can't be read ends in an empty sheet
 * and light grey.
 */
#include "ui/common/skins.h"

#include <QApplication>
#include <QFile>
#include <QRegularExpression>

#include "ui/common/ui_text.h"

namespace vel::ui {

TGlobalDM::TGlobalDM(const std::string& appDir, QObject* parent) : QObject(parent), app_(appDir) {
    skins_ = SkinSettings::load(app_);
    apply(skins_.skinIndex);
}

QStringList TGlobalDM::SkinList() const {
    QStringList names;
    for (const auto& [name, file] : skins_.skins) names << fromGbk(name);
    return names;
}

void TGlobalDM::setSkinIndex(int v) {
    if (v != active_ || int(skins_.skins.size()) < v) apply(v);
    skins_.skinIndex = v;
    SkinSettings::saveSkinIndex(app_, v);
}

void TGlobalDM::apply(int index) {
    active_ = index;
    QString sheet;
    if (index >= 0) {
        const std::string path = skins_.skinPath(app_, size_t(index));
        QFile f(qs(path));
        if (!path.empty() && f.open(QIODevice::ReadOnly)) sheet = QString::fromUtf8(f.readAll());
    }
    static const QRegularExpression colourTag(QStringLiteral("/\\*\\s*window:\\s*#([0-9A-Fa-f]{6})\\s*\\*/"));
    auto m = colourTag.match(sheet);
    windowColour_ = m.hasMatch() ? QColor(QStringLiteral("#") + m.captured(1)) : QColor(0xF0, 0xF0, 0xF0);
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) app->setStyleSheet(sheet);
    Q_EMIT skinChanged(index);
}

QRect TGlobalDM::loginRect(const char* prefix) const {
    const std::string p(prefix);
    return QRect(skins_.loginValue(p + "_left"), skins_.loginValue(p + "_top"), skins_.loginValue(p + "_width"),
                 skins_.loginValue(p + "_height"));
}

} // namespace vel::ui
