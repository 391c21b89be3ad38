#pragma once
// TGlobalDM: the skins of the client. Skin\Skin.ini names the skins ([Skins] name=file, each
// file a Qt style sheet under Skin\), the active one ([Set] SkinIndex) and the 44 values that
// place the login window's controls. Choosing a skin applies its style sheet to the whole
// application and writes SkinIndex.
#include <QColor>
#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>

#include <string>

#include "core/ini_file.h"
#include "core/skin_settings.h"

namespace vel::ui {

class TGlobalDM : public QObject {
    Q_OBJECT
public:
    // Loads Skin\Skin.ini from the application folder and applies the active skin.
    explicit TGlobalDM(const std::string& appDir, QObject* parent = nullptr);

    const std::string& Path_App() const { return app_.dir(); }
    const SkinSettings& settings() const { return skins_; }
    QStringList SkinList() const;

    int SkinIndex() const { return active_; }
    // Makes skin v active when it differs from the active one (an index outside the list
    // clears the style sheet) and always writes v to [Set] SkinIndex.
    void setSkinIndex(int v);

    // A control of the login window from its four [Login] values: prefix "edit_id" reads
    // edit_id_left, edit_id_top, edit_id_width and edit_id_height.
    QRect loginRect(const char* prefix) const;

    // The skin's window colour: "/* window: #RRGGBB */" in its style sheet, else light grey.
    QColor windowColour() const { return windowColour_; }

signals:
    void skinChanged(int index);

private:
    void apply(int index);

    AppFolder app_;
    SkinSettings skins_;
    int active_ = -1;
    QColor windowColour_{0xF0, 0xF0, 0xF0};
};

} // namespace vel::ui
