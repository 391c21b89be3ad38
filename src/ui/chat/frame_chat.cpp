/*
 * Builds the chat panel of a room: a public and a private view, a tool bar, the target box and the
 * input row, plus the dialogs for fonts, notices and quick replies. Typed text, quick replies and
 * automatic replies meet in SendChat, which hands them to the owner through OnSendChat; nothing
 * here talks to the network itself. Incoming events arrive through the Show... methods, which pick
 * a view and pass it the text or fields. The owner's callbacks are tested when they are used, so
 * they can be set after construction. Records and settings hold GBK text, which is converted to
 * UTF-8 before display.
 */
#include "ui/chat/frame_chat.h"

#include "chat/chat_html.h"
#include "chat/chat_lines.h"
#include "chat/emotion.h"
#include "chat/language_res.h"
#include "core/gbk.h"
#include "core/text.h"
#include "core/user_levels.h"
#include "room/room_text.h"

#include <QAction>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/chat/web_edit.h"
#include "ui/chat/web_view.h"

namespace vel {

namespace {

QString u8(const std::string& s) { return QString::fromStdString(s); }

constexpr const char* kSystemTitle = "【系统提示】：";

// The position of a word is its number on the wire: buildMenus sends 4001 plus the index, so the
// first word goes out as 4001 and the last as 4024. Reordering the list changes what a menu entry
// sends.
const char* const kFunWords[24] = {"关照", "景仰", "喜欢", "张望", "大姐", "大哥", "天真", "美眉",
                                   "大哭", "泪花", "泪水", "昏倒", "听话", "耳朵", "傻冒", "明眸",
                                   "闪电", "手枪", "膏药", "魔法", "诱惑", "妩媚", "玫瑰", "冰雕"};
const char* const kFlowers[4] = {"鲜花", "掌声", "巧克力", "钻石"};
// Runs parallel to kFlowers: the tag at an index belongs to the flower name at the same index.
const uint16_t kFlowerTags[4] = {1100, 1200, 2100, 2200};

std::string trimmed(std::string_view s) { return std::string(trimBlanks(s)); }

} // namespace

// ---------------------------------------------------------------------------------------
// Welcome style

namespace {
const QStringList kWelcomeFonts = {"宋体", "仿宋_GB2312", "黑体", "楷体_GB2312", "新宋体",
                                   "方正舒体", "华文细黑", "隶书", "幼圆"};
const QStringList kShapes = {"常规", "斜体", "粗体", "粗斜体"};
// Runs parallel to kShapes, and the index is the shape number 0 to 3. The last word has no
// trailing blank, so the size follows it directly in the built text; ParseWelcomeStyle copes with
// that.
const QStringList kShapeWords = {"normal ", "italic ", "bold ", "bold and italic"};
// The size box is filled from this list in this order, so a box index converts straight to a size.
// ParseWelcomeStyle replaces a size that is not listed with 9.
const QList<int> kSizes = {8, 9, 10, 11, 12, 14, 16, 18};

QString colourText(uint32_t c) { return u8(colourToHtml(c)); }
// Colours keep red in the low byte, so the fallback 0xFF0000 used for unreadable text is blue,
// written #0000FF in HTML.
uint32_t colourFromText(const QString& t) { return colourFromHtml(t.toStdString()).value_or(0xFF0000); }
} // namespace

// Writes the one-line form that ParseWelcomeStyle reads back. Shape 2, size 12, font 黑体 and colour
// 0x0000FF give "font:bold 12pt 黑体;color:#FF0000". A shape number outside the table is written as
// normal.
QString BuildWelcomeStyle(const WelcomeStyle& s) {
    return "font:" + kShapeWords.value(s.shape, "normal ") + QString::number(s.size) + "pt " + s.font +
           ";color:" + colourText(s.colour);
}

// Reads the text by landmarks rather than as real CSS: the first "color:", the first "pt" and the
// first colon. Example: "font:bold and italic12pt 黑体;color:#FF0000" gives shape 3, size 12, font
// 黑体 and red. A missing part gets a fallback, so text in another form still yields a style the
// dialog can show.
WelcomeStyle ParseWelcomeStyle(const QString& text) {
    WelcomeStyle s;
    const int c = text.indexOf("color:");
    s.colour = c < 0 ? 0xFF0000 : colourFromText(text.mid(c + 6, 7));
    const int pt = text.indexOf("pt");
    if (pt >= 0) {
        // The font name is what lies between "pt" and the next semicolon. Trimming makes the blank
        // after "pt" optional, which the default text "9pt宋体" relies on.
        QString name = text.mid(pt + 2);
        const int semi = name.indexOf(';');
        if (semi >= 0) name = name.left(semi);
        s.font = name.trimmed();
    }
    const int colon = text.indexOf(':');
    const QChar shape = colon >= 0 && colon + 1 < text.size() ? text[colon + 1] : QChar('n');
    // Must be tested before the single letter is looked at, since "bold" and "bold and italic"
    // both start with b.
    const bool boldItalic = text.mid(colon + 1).startsWith("bold and italic");
    s.shape = boldItalic ? 3 : shape == 'i' ? 1 : shape == 'b' ? 2 : 0;
    if (pt >= 0 && colon >= 0) {
        const QString word = kShapeWords[s.shape];
        // Skips the shape word so that only digits remain before "pt". In "font:bold 12pt" the
        // colon is at 4 and the word has 4 letters, so reading starts at 9 and " 12" is trimmed to
        // 12. Text without a known word is read from just after the colon.
        const int from = colon + 1 + (text.mid(colon + 1).startsWith(word.trimmed()) ? word.trimmed().size() : 0);
        bool ok = false;
        const int size = text.mid(from, pt - from).trimmed().toInt(&ok);
        s.size = ok ? size : 9;
    }
    // Keeps the size within the choices of the dialog's size box, also when no size was found.
    if (!kSizes.contains(s.size)) s.size = 9;
    return s;
}

// Edits a welcome style given as text. The dialog deletes itself once closed, so a caller must not
// keep a plain pointer to it. Preview hands the current text to OnPreview and leaves the dialog
// open.
TfrmFontSet::TfrmFontSet(const QString& style, QWidget* parent) : QDialog(parent) {
    setWindowTitle("字体设置");
    setAttribute(Qt::WA_DeleteOnClose);
    auto* v = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    font_ = new QComboBox(this);
    font_->addItems(kWelcomeFonts);
    shape_ = new QComboBox(this);
    shape_->addItems(kShapes);
    size_ = new QComboBox(this);
    for (int s : kSizes) size_->addItem(QString::number(s));
    colour_ = new QToolButton(this);
    colour_->setText("颜色");
    row->addWidget(font_);
    row->addWidget(shape_);
    row->addWidget(size_);
    row->addWidget(colour_);
    v->addLayout(row);
    auto* buttons = new QHBoxLayout;
    auto* preview = new QPushButton("预览", this);
    auto* deflt = new QPushButton("默认", this);
    auto* ok = new QPushButton("确定", this);
    auto* cancel = new QPushButton("取消", this);
    for (auto* b : {preview, deflt, ok, cancel}) buttons->addWidget(b);
    v->addLayout(buttons);
    connect(colour_, &QToolButton::clicked, this, [this] {
        const uint32_t c = colourValue_;
        // The stored value is unpacked with red in the low byte and packed the same way below: red
        // 255, green 128, blue 0 becomes 0x0080FF. A cancelled colour dialog returns an invalid
        // colour and changes nothing.
        const QColor chosen = QColorDialog::getColor(QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF), this);
        if (chosen.isValid()) {
            WelcomeStyle s = current();
            s.colour = uint32_t(chosen.red()) | uint32_t(chosen.green()) << 8 | uint32_t(chosen.blue()) << 16;
            set(s);
        }
    });
    connect(preview, &QPushButton::clicked, this, [this] {
        if (OnPreview) OnPreview(styleText());
    });
    connect(deflt, &QPushButton::clicked, this, [this] {
        set(WelcomeStyle{});
        if (OnPreview) OnPreview("font:normal 9pt宋体;color:#0000FF");
    });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    set(ParseWelcomeStyle(style));
}

// Loads a style into the controls; current() is its counterpart. The colour lives in colourValue_,
// because the button merely shows it as its background. A size missing from kSizes gives index -1,
// which is raised to 0 and selects the first size.
void TfrmFontSet::set(const WelcomeStyle& s) {
    const int f = font_->findText(s.font);
    if (f >= 0) font_->setCurrentIndex(f);
    else font_->setEditText(s.font);
    shape_->setCurrentIndex(s.shape);
    size_->setCurrentIndex(std::max(0, int(kSizes.indexOf(s.size))));
    colourValue_ = s.colour;
    colour_->setStyleSheet("background:" + colourText(s.colour) + ";");
}

WelcomeStyle TfrmFontSet::current() const {
    WelcomeStyle s;
    s.font = font_->currentText();
    s.shape = shape_->currentIndex();
    s.size = kSizes.value(size_->currentIndex(), 9);
    s.colour = colourValue_;
    return s;
}

QString TfrmFontSet::styleText() const { return BuildWelcomeStyle(current()); }

// ---------------------------------------------------------------------------------------
// Room notice window

TfrmRoomNotify::TfrmRoomNotify(const std::string& appDir, const TEmotion* emotions, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint) {
    setWindowTitle("房间公告");
    setObjectName("frmRoomNotify");
    // Closing deletes the window. TFrameChat holds it through a QPointer, which then turns null
    // and makes openRoomNotify build a new one.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* v = new QVBoxLayout(this);
    edit_ = new TvelWebEdit(appDir, emotions, this);
    edit_->setObjectName("edtNotice");
    edit_->EnterSend = false;
    v->addWidget(edit_, 1);
    auto* row = new QHBoxLayout;
    auto* emotion = new QPushButton("表情", this);
    auto* ok = new QPushButton("确定", this);
    ok->setObjectName("btnOK");
    auto* cancel = new QPushButton("取消", this);
    row->addWidget(emotion);
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    v->addLayout(row);
    resize(420, 220);
    connect(emotion, &QPushButton::clicked, this, [this] { edit_->ShowEmotionPicker(QCursor::pos()); });
    connect(ok, &QPushButton::clicked, this, &TfrmRoomNotify::confirm);
    connect(cancel, &QPushButton::clicked, this, &QDialog::close);
}

void TfrmRoomNotify::confirm() {
    // The editor delivers its content through a callback, and the window may be gone by the time
    // it runs, so the callback holds a guarded pointer instead of this. The message is passed on
    // before close(), while OnConfirm still exists.
    QPointer<TfrmRoomNotify> self(this);
    edit_->GetChatMsg([self](const std::string& msg) {
        if (!self) return;
        if (self->OnConfirm) self->OnConfirm(msg);
        self->close();
    });
}

// ---------------------------------------------------------------------------------------
// Quick-reply editor ("编辑快捷回复内容")

namespace {

// Works on its own copy of the phrases. Nothing is written here: the caller reads phrases() after
// the dialog was accepted, and drops the copy otherwise.
class TfrmShortcutEdit final : public QDialog {
public:
    TfrmShortcutEdit(std::vector<std::string> phrases, QWidget* parent) : QDialog(parent), phrases_(std::move(phrases)) {
        setWindowTitle("编辑快捷回复内容");
        auto* v = new QVBoxLayout(this);
        table_ = new QTableWidget(0, 2, this);
        table_->setHorizontalHeaderLabels({"行", "内容"});
        table_->horizontalHeader()->setStretchLastSection(true);
        table_->setSelectionBehavior(QAbstractItemView::SelectRows);
        table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        v->addWidget(table_);
        auto* row = new QHBoxLayout;
        auto* add = new QPushButton("添加", this);
        auto* edit = new QPushButton("修改", this);
        auto* del = new QPushButton("删除", this);
        auto* save = new QPushButton("保存", this);
        for (auto* b : {add, edit, del, save}) row->addWidget(b);
        v->addLayout(row);
        resize(420, 320);
        fill();
        connect(add, &QPushButton::clicked, this, [this] {
            bool ok = false;
            const QString t = QInputDialog::getText(this, "添加自定义语句", "请输入自定义语句:", QLineEdit::Normal, {}, &ok);
            // Blank input is refused, but accepted text is stored as typed, including outer
            // blanks.
            if (ok && !t.trimmed().isEmpty()) phrases_.push_back(t.toStdString());
            fill();
        });
        connect(edit, &QPushButton::clicked, this, [this] {
            const int r = table_->currentRow();
            // The table row doubles as the index into phrases_. It is -1 when no row is current,
            // hence the test before the vector is touched.
            if (r < 0 || r >= int(phrases_.size())) return;
            bool ok = false;
            const QString t = QInputDialog::getText(this, "添加自定义语句", "请输入自定义语句:", QLineEdit::Normal,
                                                    u8(phrases_[size_t(r)]), &ok);
            if (ok && !t.trimmed().isEmpty()) phrases_[size_t(r)] = t.toStdString();
            fill();
        });
        connect(del, &QPushButton::clicked, this, [this] {
            const int r = table_->currentRow();
            if (r >= 0 && r < int(phrases_.size())) phrases_.erase(phrases_.begin() + r);
            fill();
        });
        connect(save, &QPushButton::clicked, this, &QDialog::accept);
    }
    const std::vector<std::string>& phrases() const { return phrases_; }

private:
    // Rebuilds the rows from phrases_ after a change, so row numbers and vector indexes stay
    // equal. The table owns the items and deletes those that setItem replaces.
    void fill() {
        table_->setRowCount(int(phrases_.size()));
        for (int i = 0; i < int(phrases_.size()); ++i) {
            table_->setItem(i, 0, new QTableWidgetItem(QString::number(i + 1)));
            table_->setItem(i, 1, new QTableWidgetItem(u8(phrases_[size_t(i)])));
        }
    }
    std::vector<std::string> phrases_;
    QTableWidget* table_;
};

// The level explanation window ("等级说明").
class TfrmRoleInstruction final : public QLabel {
public:
    // A top-level window without a parent: Qt does not destroy it with the chat panel, so
    // TFrameChat's destructor closes it. It deletes itself on closing.
    explicit TfrmRoleInstruction(const QString& picture)
        : QLabel(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint) {
        setWindowTitle("等级说明");
        setAttribute(Qt::WA_DeleteOnClose);
        const QPixmap pm(picture);
        // Without a readable picture the window still gets a usable size.
        if (pm.isNull()) setFixedSize(431, 389);
        else {
            setPixmap(pm);
            setFixedSize(pm.size());
        }
    }

protected:
    void mouseReleaseEvent(QMouseEvent*) override { close(); }
};

} // namespace

// ---------------------------------------------------------------------------------------
// TFrameChat

struct TFrameChat::Impl {
    std::string app;  // the application folder, ending in '/'
    // These two windows delete themselves when closed; the guarded pointers turn null then, which
    // the opening methods use to decide whether to build a new one.
    QPointer<TfrmRoomNotify> notify;
    QPointer<TfrmRoleInstruction> roleWindow;
    QToolButton* hoverScroll = nullptr;
    QToolButton* hoverClear = nullptr;
    // The view the mouse entered last. It stays set after the buttons are hidden, so a test for
    // null only tells whether a view was ever entered.
    TvelWebChat* hoverView = nullptr;
    // Kept so that toggleHoverScroll can bring the check marks in line with a switch made from the
    // hover button.
    QAction* noPubScroll = nullptr;
    QAction* noPriScroll = nullptr;
    QAction* autoReplyAction = nullptr;
    QAction* blockInto = nullptr;
    QSplitter* split = nullptr;
    std::unique_ptr<TvelTypeCFG> types;
};

// The pieces are built in this order (it is also the children's order: focus chain and
// stacking).
TFrameChat::TFrameChat(FrameChatContext ctx, QWidget* parent) : QWidget(parent), d(new Impl), ctx_(ctx) {
    setObjectName("FrameChat_panel");
    d->app = ctx_.cfg.app().dir();
    // Has to exist before buildViews, which reads the private view's background colour from it.
    d->types = std::make_unique<TvelTypeCFG>(ctx_.cfg.app());
    buildViews();
    // Comes before buildInputRow, which attaches shortcutMenu_ to the send button, and before
    // reloadShortcuts, which fills that menu. buildInputRow likewise needs the editor made in
    // buildViews.
    buildMenus();
    QWidget* bar = buildToolBar();
    QHBoxLayout* targetRow = buildTargetBox();
    QHBoxLayout* inputRow = buildInputRow();
    buildLayout(bar, targetRow, inputRow);
    buildHoverButtons();
    reloadShortcuts();
}

// ---- Chat views and input ----

TvelWebChat* TFrameChat::makeView(const char* name, uint16_t rows, bool roll) {
    // Creates one chat view and wires its events to the panel. The lambdas look up the owner's
    // callbacks at the time of the event, so a callback that is not set yet simply makes the event
    // do nothing.
    auto* v = new TvelWebChat(d->app, ctx_.emotions, ctx_.phrases, this);
    v->setObjectName(name);
    v->setMaxRow(rows);
    v->setCssFile(u8(d->app) + "CSS/Style.css");
    v->setFilter(gbkToUtf8(ctx_.cfg.signIn().chatFilter));
    v->setGiftFolder(d->app + "Picture/Gift/");
    v->setUserID(ctx_.userId);
    v->AutoScroll = roll;
    v->OnGetUserNick = [this](int32_t id, std::string& nick) {
        // An unknown member leaves nick as the view passed it.
        if (const proto::UserRecord* u = OnFindUser ? OnFindUser(id) : nullptr) nick = gbkToUtf8(u->nickname);
    };
    v->OnSelectUser = [this](TvelWebChat*, int32_t id, const std::string& nick) { AddTarget(id, nick); };
    v->OperatePop = [this](int32_t id, int x, int y) {
        if (OnOperatePop) OnOperatePop(id, x, y);
    };
    v->OnClickInRoom = [this](int32_t room) {
        if (OnClickRoomLink) OnClickRoomLink(room);
    };
    v->OnReqVideo = [this](int32_t id) {
        if (OnReqPrivateMic) OnReqPrivateMic(id);
    };
    v->OnClickWelcome = [this](int32_t id) { sendWelcomeNotice(id); };
    v->OnMouseEnter = [this, v] { showHoverButtons(v); };
    v->OnMouseLeave = [this] { hideHoverButtonsLater(); };
    return v;
}

void TFrameChat::buildViews() {
    pub_ = makeView("wbPublic", kPublicRows, ctx_.cfg.user().isRollPub);
    // Both views share the wiring; they differ in row limit, scroll setting and, below, the
    // background colour.
    pri_ = makeView("wbPrivate", kPrivateRows, ctx_.cfg.user().isRollPri);
    pri_->setBgcolor("#" + u8(d->types->priChatColour()));
    edit_ = new TvelWebEdit(d->app, ctx_.emotions, this);
    edit_->setObjectName("edtChat");
    const FontSpec font = ReadFontConfig(fontConfigPath());
    edit_->setFontName(u8(font.name));
    // Limits the configured size to 1 to 72 before it is narrowed to a byte; 300 becomes 72
    // instead of wrapping to 44.
    edit_->setFontSize(uint8_t(std::clamp(font.size, 1, 72)));
    edit_->setFontColor(uint32_t(font.colour));
    edit_->setFontStyles(font.styles);
    edit_->OnSendMsg = [this](const std::string& msg, const FontSpec& f) {
        // The target is read at the moment of sending, so a change in the target box applies to
        // text already typed.
        SendChat(f, false, targetId(), msg);
        return true;
    };
    edit_->OnSaveFont = [this](const FontSpec& f) { WriteFontConfig(fontConfigPath(), f); };
}

// The welcome link of an entering member: a room notice greeting that member.
void TFrameChat::sendWelcomeNotice(int32_t id) {
    const proto::UserRecord* u = OnFindUser ? OnFindUser(id) : nullptr;
    if (!u || !OnRoomNotice) return;
    // A member with a role is shown by that role, others by their level. ShowEnterRoom makes the
    // same choice.
    const proto::Rank& rank = u->roleKind != 0 ? u->role : u->level;
    EnterRoomFields f;
    f.roleName = trimmed(gbkToUtf8(rank.name));
    f.hidden = u->hidden != 0;
    f.userId = u->userId;
    f.nickname = gbkToUtf8(u->nickname);
    OnRoomNotice(ChatLineBuilder::BuildWelcomeNotice(f));
}

// ---- Menus: fun words, flowers, quick replies, settings ----

void TFrameChat::buildMenus() {
    funMenu_ = new QMenu(this);
    for (int i = 0; i < 24; ++i)
        funMenu_->addAction(kFunWords[i], this, [this, i] {
            // The target is looked up on the click, not when the menu is built.
            if (OnSendFunWord) OnSendFunWord(targetId(), 4001 + i);
        });
    flowerMenu_ = new QMenu(this);
    for (int i = 0; i < 4; ++i)
        flowerMenu_->addAction(kFlowers[i], this, [this, i] {
            // The tag is translated to a number by the phrase table; without a table 0 is sent.
            if (OnSendFunWord) OnSendFunWord(targetId(), ctx_.phrases ? ctx_.phrases->GetTag(kFlowerTags[i]) : 0);
        });
    shortcutMenu_ = new QMenu(this);
    buildSettingsMenu();
}

void TFrameChat::buildSettingsMenu() {
    setMenu_ = new QMenu(this);
    auto toggle = [this](const char* caption, bool checked, std::function<void(bool)> set) {
        QAction* a = setMenu_->addAction(caption);
        a->setCheckable(true);
        // The initial state is set before the signal is connected, so building the menu does not
        // write the configuration back.
        a->setChecked(checked);
        connect(a, &QAction::toggled, this, std::move(set));
        return a;
    };
    TvelChatCFG& cfg = ctx_.cfg;
    // The caption forbids scrolling while the setting allows it, so the value is inverted both
    // ways: a checked entry stores false. The view is switched at once as well. The blocking
    // entries further down store the check mark as it is.
    d->noPubScroll = toggle("禁止公屏滚动", !cfg.user().isRollPub, [this](bool on) {
        ctx_.cfg.setIsRollPub(!on);
        pub_->AutoScroll = !on;
    });
    d->noPriScroll = toggle("禁止私屏滚动", !cfg.user().isRollPri, [this](bool on) {
        ctx_.cfg.setIsRollPri(!on);
        pri_->AutoScroll = !on;
    });
    toggle("屏蔽送礼消息", cfg.user().isMessageGive, [this](bool on) { ctx_.cfg.setIsMessageGive(on); });
    toggle("屏蔽礼品音效", cfg.user().isAudioGive, [this](bool on) { ctx_.cfg.setIsAudioGive(on); });
    toggle("屏蔽喇叭消息", cfg.user().isMessageLaba, [this](bool on) { ctx_.cfg.setIsMessageLaba(on); });
    d->blockInto = toggle("屏蔽进出消息", cfg.user().isMessageInto, [this](bool on) { ctx_.cfg.setIsMessageInto(on); });
    toggle("屏蔽Flash", cfg.user().isFlash, [this](bool on) { ctx_.cfg.setIsFlash(on); });
    setMenu_->addSeparator();
    d->autoReplyAction = setMenu_->addAction("开启自动回复");
    d->autoReplyAction->setCheckable(true);
    // Switches the flag alone. ShowPrivateChat also requires a reply text, so turning this on
    // without one sends nothing.
    connect(d->autoReplyAction, &QAction::toggled, this, [this](bool on) { autoReplyOn_ = on; });
    setMenu_->addAction("设置回复内容", this, &TFrameChat::askAutoReplyText);
}

void TFrameChat::askAutoReplyText() {
    bool ok = false;
    const QString t = QInputDialog::getText(this, "自动回复", "输入自动回复内容", QLineEdit::Normal, u8(autoReply_), &ok);
    // Cancelling keeps the old text; confirming changes the text and leaves the on/off state as it
    // was.
    if (ok) setAutoReply(autoReplyOn_, t.toStdString());
}

// ---- Tool bar ----

QToolButton* TFrameChat::addToolButton(QWidget* bar, const char* name, const char* hint, const char* picture,
                                       const char* text, std::function<void()> action) {
    auto* b = new QToolButton(bar);
    b->setObjectName(name);
    b->setToolTip(hint);
    b->setAutoRaise(true);
    const QString pic = u8(d->app) + "Picture/Room/" + picture;
    // The picture decides the look: with the file present the button shows an icon, otherwise its
    // text, so a missing picture folder leaves the bar usable.
    if (QFileInfo::exists(pic)) b->setIcon(QIcon(pic));
    else b->setText(text);
    connect(b, &QToolButton::clicked, this, std::move(action));
    // The bar must already have its layout at this point; buildToolBar installs it before the
    // first button.
    bar->layout()->addWidget(b);
    return b;
}

QWidget* TFrameChat::buildToolBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName("pnlToolbar");
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(2, 1, 2, 1);
    barLayout->setSpacing(1);
    auto tool = [&](const char* name, const char* hint, const char* picture, const char* text,
                    std::function<void()> action) { addToolButton(bar, name, hint, picture, text, std::move(action)); };
    tool("btnFont", "设置字体", "Font.png", "字体", [this] { edit_->ChooseFont(); });
    tool("btnEmotion", "选择表情", "Emotion.png", "表情", [this] { edit_->ShowEmotionPicker(QCursor::pos()); });
    tool("btnFunWord", "趣语", "Funword.png", "趣语", [this] { funMenu_->popup(QCursor::pos()); });
    tool("btnFlower", "献花", "Flower.png", "献花", [this] { flowerMenu_->popup(QCursor::pos()); });
    tool("btnRoomNotify", "房间广播", "RoomNotify.png", "公告", [this] { openRoomNotify(); });
    tool("btnGame", "色子", "Game.png", "色子", [this] {
        if (OnGame) OnGame();
    });
    tool("btnExchange", "积分兑换", "Exchange.png", "兑换", [this] {
        if (OnExchange) OnExchange();
    });
    tool("btnGiveList", "礼物详情", "GiveList.png", "礼物", [this] {
        if (OnShowGiveList) OnShowGiveList();
    });
    tool("btnRecharge", "充值", "Recharge.png", "充值", [this] {
        if (OnRecharge) OnRecharge();
    });
    // The stretch pushes the buttons added after it to the right edge.
    barLayout->addStretch();
    tool("btnReadme", "等级说明", "Readme.png", "等级", [this] { showRoleWindow(); });
    tool("btnSet", "设置", "Set.png", "设置", [this] { setMenu_->popup(QCursor::pos()); });
    tool("btnClear", "清屏", "Clear.png", "清屏", [this] {
        pub_->ClearView();
        pri_->ClearView();
    });
    return bar;
}

void TFrameChat::showRoleWindow() {
    // The pointer is null on first use and after the window was closed; otherwise the existing
    // window is brought to the front.
    if (!d->roleWindow) d->roleWindow = new TfrmRoleInstruction(u8(d->app) + "Picture/Room/Role.png");
    d->roleWindow->show();
    d->roleWindow->raise();
}

// ---- The person spoken to, the input and the layout ----

QHBoxLayout* TFrameChat::buildTargetBox() {
    auto* targetRow = new QHBoxLayout;
    targetRow->setContentsMargins(2, 0, 2, 0);
    targetRow->addWidget(new QLabel("对", this));
    targets_ = new QComboBox(this);
    targets_->setObjectName("cbbTarget");
    targets_->setMinimumWidth(140);
    // The entry for everybody has ID 0 and stays at index 0. ClearTargets keeps it, and SendChat
    // treats an ID of 0 as nobody to whisper to.
    targets_->addItem("大家", 0);
    targetRow->addWidget(targets_);
    whisper_ = new QCheckBox("悄悄", this);
    whisper_->setObjectName("chkWhisper");
    targetRow->addWidget(whisper_);
    targetRow->addStretch();
    // Connected after the first entry is in, so filling the box does not report a target change.
    connect(targets_, &QComboBox::currentIndexChanged, this, [this](int) {
        if (OnTargetChanged) OnTargetChanged(targetId());
    });
    return targetRow;
}

QHBoxLayout* TFrameChat::buildInputRow() {
    auto* inputRow = new QHBoxLayout;
    inputRow->setContentsMargins(2, 0, 2, 2);
    inputRow->addWidget(edit_, 1);
    auto* send = new QToolButton(this);
    send->setObjectName("btnSend");
    send->setText("发送");
    send->setMinimumSize(56, 48);
    // A plain click sends; holding the button down opens the quick replies.
    send->setPopupMode(QToolButton::DelayedPopup);
    send->setMenu(shortcutMenu_);
    inputRow->addWidget(send);
    connect(send, &QToolButton::clicked, this, &TFrameChat::sendOrShowShortcuts);
    return inputRow;
}

// "发送": sends the input, or offers the quick replies when the input is empty.
void TFrameChat::sendOrShowShortcuts() {
    QPointer<TFrameChat> self(this);
    // The fetched text only answers whether there is something to send; the sending itself goes
    // through the editor. The guarded pointer covers a panel destroyed before the callback runs.
    edit_->GetChatMsg([self](const std::string& msg) {
        if (!self) return;
        if (!msg.empty()) self->edit_->Send();
        else self->shortcutMenu_->popup(QCursor::pos());
    });
}

void TFrameChat::buildLayout(QWidget* bar, QHBoxLayout* targetRow, QHBoxLayout* inputRow) {
    d->split = new QSplitter(Qt::Vertical, this);
    d->split->addWidget(pub_);
    d->split->addWidget(pri_);
    d->split->setStretchFactor(0, 3);
    d->split->setStretchFactor(1, 2);
    // Neither view can be dragged down to nothing.
    d->split->setChildrenCollapsible(false);
    d->split->setSizes({300, 180});

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(1);
    v->addWidget(d->split, 1);
    v->addWidget(bar);
    v->addLayout(targetRow);
    auto* inputHost = new QWidget(this);
    inputHost->setLayout(inputRow);
    inputHost->setFixedHeight(64);
    v->addWidget(inputHost);
}

// ---- Hover buttons over the view under the mouse ----

QToolButton* TFrameChat::makeHoverButton(const char* name, const char* text, const char* picture) {
    // The button is a child of the panel, not of a view, so one pair serves both views and is
    // moved over the one in use. The event filter lets the panel notice when the mouse leaves the
    // button.
    auto* b = new QToolButton(this);
    b->setObjectName(name);
    const QString pic = u8(d->app) + "Picture/Room/" + picture;
    if (QFileInfo::exists(pic)) b->setIcon(QIcon(pic));
    else b->setText(text);
    b->setFixedSize(34, 18);
    b->setStyleSheet("QToolButton{font-size:8pt;color:#202020;background:rgba(255,255,255,200);border:1px solid #b0b0b0;}");
    b->hide();
    b->installEventFilter(this);
    return b;
}

void TFrameChat::buildHoverButtons() {
    d->hoverScroll = makeHoverButton("btnHoverScroll", "滚屏", "Scroll.png");
    d->hoverClear = makeHoverButton("btnHoverClear", "清屏", "Clear_1.png");
    connect(d->hoverScroll, &QToolButton::clicked, this, &TFrameChat::toggleHoverScroll);
    connect(d->hoverClear, &QToolButton::clicked, this, [this] {
        if (d->hoverView) d->hoverView->ClearView();
    });
}

void TFrameChat::showHoverButtons(TvelWebChat* view) {
    d->hoverView = view;
    // Places the buttons for the new view, so hoverView has to be set first. The null event marks
    // a call made for positioning only.
    resizeEvent(nullptr);
    d->hoverScroll->show();
    d->hoverClear->show();
    d->hoverScroll->raise();
    d->hoverClear->raise();
}

void TFrameChat::hideHoverButtonsLater() {
    // Moving from the view onto a hover button also counts as leaving the view. After 50 ms the
    // cursor position is checked, and the buttons stay if it is still inside the view's rectangle,
    // which avoids flicker.
    QTimer::singleShot(50, this, [this] {
        const QPoint p = mapFromGlobal(QCursor::pos());
        // geometry() is relative to the splitter while p is relative to the panel. The two agree
        // because the splitter sits at the panel's top left corner with zero margins; a margin or
        // a widget above it would shift the test.
        if (d->hoverView && d->hoverView->geometry().contains(p)) return;
        d->hoverScroll->hide();
        d->hoverClear->hide();
    });
}

// The hover "滚屏" button: switches the view's scrolling for this session only (the
// settings menu shows it, the configuration is not written).
void TFrameChat::toggleHoverScroll() {
    TvelWebChat* v = d->hoverView;
    if (!v) return;
    v->AutoScroll = !v->AutoScroll;
    QAction* item = v == pub_ ? d->noPubScroll : d->noPriScroll;
    // Without the block, setChecked would run the menu's handler and store the change in the
    // configuration. As an example, a view that was scrolling now has AutoScroll false and its
    // menu entry checked.
    const QSignalBlocker block(item);
    item->setChecked(!v->AutoScroll);
    d->hoverScroll->setToolTip(v->AutoScroll ? "停止自动滚屏" : "启用自动滚屏");
}

TFrameChat::~TFrameChat() {
    // Must happen before d is deleted, since the pointer to the window lives there.
    if (d->roleWindow) d->roleWindow->close();
    delete d;
}

std::string TFrameChat::fontConfigPath() const {
    // Tourists share the folder of ID 0, whatever ID they have in the room; shortcutPath follows
    // the same rule.
    return ctx_.cfg.userFolder(ctx_.tourist ? 0 : ctx_.userId) + "Config.ini";
}

std::string TFrameChat::shortcutPath() const {
    return ctx_.cfg.userDataFile(ctx_.tourist ? 0 : ctx_.userId, "Shortcut.dat");
}

void TFrameChat::resizeEvent(QResizeEvent* e) {
    // Also called with null from showHoverButtons, where there is no event to pass on to the base
    // class.
    if (e) QWidget::resizeEvent(e);
    if (!d->hoverView) return;
    const QRect r(d->hoverView->mapTo(this, QPoint(0, 0)), d->hoverView->size());
    // For a view at the panel's origin that is 400 pixels wide, right() is 399, so the 34 pixel
    // button lands at x 345 and y 3, and the clear button below it at y 23.
    d->hoverScroll->move(r.right() - 20 - d->hoverScroll->width(), r.top() + 3);
    d->hoverClear->move(d->hoverScroll->x(), d->hoverScroll->y() + d->hoverScroll->height() + 2);
    d->hoverScroll->setToolTip(d->hoverView->AutoScroll ? "停止自动滚屏" : "启用自动滚屏");
}

bool TFrameChat::eventFilter(QObject* watched, QEvent* e) {
    // Leaving a button gets the same delayed check as leaving a view: back inside the view the
    // buttons stay, elsewhere they are hidden. The event is still passed on, so the button handles
    // it normally.
    if ((watched == d->hoverScroll || watched == d->hoverClear) && e->type() == QEvent::Leave) {
        QTimer::singleShot(50, this, [this] {
            const QPoint p = mapFromGlobal(QCursor::pos());
            if (d->hoverView && QRect(d->hoverView->mapTo(this, QPoint(0, 0)), d->hoverView->size()).contains(p)) return;
            d->hoverScroll->hide();
            d->hoverClear->hide();
        });
    }
    return QWidget::eventFilter(watched, e);
}

void TFrameChat::reloadShortcuts() {
    shortcut_.Load(shortcutPath());
    shortcutMenu_->clear();
    // The menu shows a caption, while the click sends the full phrase. The lambda holds its own
    // copy of the phrase, so it does not depend on shortcut_ staying unchanged.
    for (const auto& p : shortcut_.phrases)
        shortcutMenu_->addAction(u8(TShortcut::Caption(p)), this,
                                 [this, p] { SendChat(edit_->font(), false, targetId(), p); });
    shortcutMenu_->addSeparator();
    shortcutMenu_->addAction("快捷回复菜单设置", this, [this] {
        TfrmShortcutEdit editor(shortcut_.phrases, this);
        if (editor.exec() == QDialog::Accepted) {
            TShortcut s;
            s.phrases = editor.phrases();
            // The folder is created first, since the file is written into a member's own folder
            // that may not exist yet.
            QDir().mkpath(QFileInfo(u8(shortcutPath())).absolutePath());
            s.Save(shortcutPath());
        }
        reloadShortcuts();
    });
}

void TFrameChat::setAutoReply(bool on, const std::string& text) {
    // The reply is kept without markup; text that consists of markup alone may end up empty, and
    // ShowPrivateChat then sends no reply.
    autoReply_ = stripMarkup(text);
    autoReplyOn_ = on;
    // The flag is already set above, so the check mark is changed without running its handler.
    const QSignalBlocker block(d->autoReplyAction);
    d->autoReplyAction->setChecked(on);
}

// Null while no notice window is open.
TfrmRoomNotify* TFrameChat::roomNotify() const { return d->notify; }

void TFrameChat::openRoomNotify() {
    if (!d->notify) {
        d->notify = new TfrmRoomNotify(ctx_.cfg.app().dir(), ctx_.emotions, this);
        // Set once when the window is built; a window that is still open is only shown and raised
        // again, with its text untouched.
        d->notify->OnConfirm = [this](const std::string& html) {
            if (OnRoomNotice) OnRoomNotice(html);
        };
    }
    d->notify->show();
    d->notify->raise();
}

// Selects the member, adding an entry first if needed. Entries are matched by ID, so a member who
// is already listed keeps the name first shown, and an ID of 0 selects the entry for everybody.
void TFrameChat::AddTarget(int32_t id, const std::string& name) {
    for (int i = 0; i < targets_->count(); ++i)
        if (targets_->itemData(i).toInt() == id) {
            targets_->setCurrentIndex(i);
            return;
        }
    // The limit of 30 applies to the GBK form, where a Chinese character takes two bytes rather
    // than the three of UTF-8.
    targets_->addItem(u8(gbkToUtf8(cutGbk(utf8ToGbk(name), 30))), id);
    targets_->setCurrentIndex(targets_->count() - 1);
}

// Removes entries from index 1 until only the one for everybody is left. Removing the selected
// member moves the selection, which reports a target change.
void TFrameChat::ClearTargets() {
    while (targets_->count() > 1) targets_->removeItem(1);
}

int32_t TFrameChat::targetId() const { return targets_->currentData().toInt(); }

void TFrameChat::SetUserID(int32_t id) {
    // The paths for fonts and quick replies are built from this ID on each use, so later reads and
    // saves follow the new member. The call itself reloads neither.
    ctx_.userId = id;
    pub_->setUserID(id);
    pri_->setUserID(id);
}

// The common way out for typed text, quick replies and automatic replies. Empty text is dropped
// before the owner sees it.
void TFrameChat::SendChat(const FontSpec& font, bool autoReply, int32_t to, const std::string& text) {
    if (text.empty()) return;
    // A whisper needs a person: with everybody selected the ID is 0 and the message goes out
    // openly even if the box is checked.
    const bool whisper = whisper_->isChecked() && to > 0;
    if (OnSendChat) OnSendChat(to, whisper, text, font, autoReply);
    edit_->setFocus();
}

// ---- ChatSink ----

void TFrameChat::ShowSystemMsg(int kind, int screen, const std::string& text) {
    (screen == kPublicScreen ? pub_ : pri_)->AddSystemMsg(kind, kSystemTitle, text);
}

// Shown as system message kind 4 without the usual title. As in the other methods with a screen
// argument, a value other than kPublicScreen means the private view.
void TFrameChat::ShowPayMsg(int screen, const std::string& html) {
    (screen == kPublicScreen ? pub_ : pri_)->AddSystemMsg(4, "", html);
}

void TFrameChat::ShowNotice(int screen, const std::string& picture, const std::string& memberHtml,
                            const std::string& credit) {
    auto* view = screen == kPublicScreen ? pub_ : pri_;
    // The line is built by the builder of the view that will show it.
    view->AddLine(view->builder().BuildNoticeMsg(picture, memberHtml, credit));
}

void TFrameChat::ShowPublicChat(const ChatLineView& line) { pub_->AddChatMsg(line); }

void TFrameChat::ShowPrivateChat(const ChatLineView& line) {
    pri_->AddChatMsg(line);
    // Answers only lines addressed to the local member, so lines the member sent to others cause
    // no reply. Lines that are automatic replies themselves are skipped; otherwise two members
    // with this option on would answer each other without end.
    if (autoReplyOn_ && !autoReply_.empty() && line.receiverId == ctx_.userId && !line.autoReply)
        SendChat(edit_->font(), true, line.senderId, autoReply_);
}

void TFrameChat::ShowHtml(const std::string& html) { pri_->AddHtml(html, true); }

void TFrameChat::ShowEnterRoom(const proto::UserRecord& user, const proto::RightsRecord&) {
    // The setting blocks the message when it is true, as its menu caption says.
    if (ctx_.cfg.user().isMessageInto) return;
    const proto::Rank& rank = user.roleKind != 0 ? user.role : user.level;
    // Kept in GBK for the lookup in the level table, and converted where the name is shown or used
    // in a path.
    const std::string rankGbk(trimBlanks(rank.name));
    EnterRoomFields f;
    // UserLevel.ini gives each level its shown text; a text holding "[USER]" is a whole
    // template, any other text is the role's shown name.
    const int index = d->types->levelIndex(rankGbk);
    const std::string shown = index >= 0 ? gbkToUtf8(d->types->levelText(index)) : std::string();
    // Case is folded, so "[User]" counts too. With "[USER] 驾到" the whole text becomes the template
    // and roleName falls back to the rank's own name; with "队长" there is no template and roleName
    // is 队长; with no entry, roleName is again the rank's name.
    if (foldCase(shown).find("[user]") != std::string::npos) f.templ = shown;
    f.roleName = !shown.empty() && f.templ.empty() ? shown : gbkToUtf8(rankGbk);
    // The picture is found by the rank's own name, not by the shown text, so changing the text in
    // UserLevel.ini does not affect it. The builder receives a function to test whether the file
    // exists.
    f.rolePicture = ctx_.cfg.app().dir() + "Picture/Rate/" + gbkToUtf8(rankGbk) + ".gif";
    f.hidden = user.hidden != 0;
    f.userId = user.userId;
    f.nickname = gbkToUtf8(user.nickname);
    ShowSystemMsg(2, kPublicScreen, ChatLineBuilder::BuildEnterRoomText(f, fileExistsOnDisk));
}

void TFrameChat::ShowOutRoom(int32_t userId, const std::string& name) { pub_->AddOutRoomMsg(userId, name); }

void TFrameChat::ShowDice(const std::string& text, int32_t value1, int32_t value2) {
    // Two dice faces that roll once (the page's own animation); values outside 1..6 show "?".
    auto face = [](int32_t v) -> std::string {
        static const char* const faces[6] = {"⚀", "⚁", "⚂", "⚃", "⚄", "⚅"};
        return "<span class=\"velDice\">" + std::string(v >= 1 && v <= 6 ? faces[v - 1] : "?") + "</span>";
    };
    // The text passes through plainText before it is joined with markup, while the faces are
    // markup built here. Values 3 and 7 give ⚂ followed by a question mark.
    pub_->AddHtml("<div class=\"SystemMsg2\">" + plainText(text) + " " + face(value1) + face(value2) + "</div>", true);
}

// An interest aimed at the local member goes to the private view, others to the public one.
void TFrameChat::ShowInterest(int32_t senderId, const std::string& senderName, const std::string& receiverName,
                              int32_t number, bool toMe) {
    // The receiver's ID is known only when it is the local member.
    const int32_t receiverId = toMe ? ctx_.userId : 0;
    (toMe ? pri_ : pub_)->AddInterestMsg(senderId, senderName, receiverId, receiverName, number);
}

// New kinds 2 to 5 are shown in the private view; 1 and 6, for example, go to the public one. The
// old kind is passed along but does not affect the choice.
void TFrameChat::ShowMicNotice(int32_t actorId, int32_t targetId, int newKind, int oldKind,
                               const std::string& targetName, const std::string& actorName) {
    (newKind >= 2 && newKind <= 5 ? pri_ : pub_)->AddMicNotice(actorId, targetId, newKind, oldKind, targetName, actorName);
}

void TFrameChat::ShowWeekStar(const std::string& text) { pub_->AddWeekStar(text); }

} // namespace vel
