// The program's windows on a real X server under a real window manager (openbox), read back
// from the server: titles exactly as their strings give them, the image window's normal size
// and native window, the warning box's frame hints, Qt's own dialogs in Russian under
// LANG=C.UTF-8, and controls wide enough for their texts at the default font. The tray cases
// run with a real notification area (trayer).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "core/ini_file.h"
#include "images/image_window.h"
#include "records/black_list.h"
#include "resources/string_table.h"
#include "shell/app.h"
#include "shell/black_list_box.h"
#include "shell/device_search_dlg.h"
#include "shell/message_box_qt.h"
#include "shell/service_tab_page.h"
#include "shell/settings_tab_page.h"
#include "shell/tray.h"
#include "shell_fixture.h"
#include "desktop_support.h"

namespace {

// A ceiling, not a delay: WaitFor returns as soon as its condition holds, so only a failing wait
// takes this long.
constexpr int kWaitMs = 10000;

// One letter from the block U+0400 to U+04FF is enough, so a text mixing Latin and Russian passes
// while "OK" does not.
bool HasCyrillic(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() >= 0x0400 && c.unicode() <= 0x04FF)
            return true;
    return false;
}

// Saved under the build tree for review.
void SaveShot(QWidget* window, const QString& name)
{
    // Succeeds when the directory already exists, so each shot can call it.
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    EXPECT_TRUE(window->grab().save(QStringLiteral(SCREENSHOT_DIR "/") + name)) << name.toStdString();
}

bool Exposed(QWidget* w)
{
    // isVisible is only Qt's own flag; isExposed tells that the window system is showing the
    // window. The handle is null until a native window exists, so it is tested before use.
    return w->isVisible() && w->windowHandle() && w->windowHandle()->isExposed();
}

class DesktopTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        // The tests hand window ids to X utilities, which mean nothing on another platform plugin
        // such as offscreen.
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run inside desktop_session.sh";
    }
    // The area left after panels and docks, which is what a maximised window fills.
    QRect ScreenArea() const { return QGuiApplication::primaryScreen()->availableGeometry(); }
};

// ---------------------------------------------------------------- titles

TEST_F(DesktopTest, EveryWindowTitleIsItsStringExactly)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    ASSERT_TRUE(WaitFor([&] { return Exposed(&dlg); }, kWaitMs));
    const QString mainTitle = QStringLiteral("Остановлено - Леджербокс v.") + GetVersionString();
    EXPECT_EQ(dlg.windowTitle(), mainTitle);
    // Qt knows the new title at once, but the server's copy is read by a separate process, so it
    // is polled.
    EXPECT_TRUE(WaitFor([&] { return WindowTitle(dlg.winId()) == mainTitle; }, kWaitMs)) << WindowTitle(dlg.winId()).toStdString();

    CDeviceSearchDlg search(&dlg);
    search.show();
    ASSERT_TRUE(WaitFor([&] { return Exposed(&search); }, kWaitMs));
    EXPECT_EQ(WindowTitle(search.winId()), QStringLiteral("Поиск оборудования..."));
    search.hide();

    CCleannessDlg image(nullptr, "Инфракрасное изображение со сканера Kiv Osprey");
    image.Create(nullptr);
    ASSERT_TRUE(WaitFor([&] { return Exposed(&image); }, kWaitMs));
    EXPECT_EQ(WindowTitle(image.winId()), QStringLiteral("Инфракрасное изображение со сканера Kiv Osprey"));
    image.hide();

    // Message boxes: a caption of their own, and the program's name where they name none.
    for (const std::string& caption : {std::string("Ошибка ввода"), std::string()}) {
        QString seen;
        // ShowMessageBox blocks in its own event loop. The timer is set beforehand and fires
        // inside that loop, where it can read the box and close it.
        QTimer::singleShot(0, [&] {
            WaitFor([&] { return QApplication::activeModalWidget() && Exposed(QApplication::activeModalWidget()); }, kWaitMs);
            if (QWidget* box = QApplication::activeModalWidget()) {
                // The title property may arrive after the window is exposed, so the read waits
                // until it is not empty.
                WaitFor([&] { return !WindowTitle(box->winId()).isEmpty(); }, kWaitMs);
                seen = WindowTitle(box->winId());
                // Ends the box's event loop; without it ShowMessageBox below would not return.
                qobject_cast<QDialog*>(box)->reject();
            }
        });
        // Setting a handler returns the one before it. The real Qt box is used for this one call,
        // then the earlier handler goes back.
        const MessageBoxHandler recorder = SetMessageBoxHandler(&ShowQtMessageBox);
        ShowMessageBox("Текст", MB_OK | MB_ICONERROR, caption);
        SetMessageBoxHandler(recorder);
        // The empty caption has to come out as the program's name, the other one unchanged.
        EXPECT_EQ(seen.toStdString(), (caption.empty() ? QStringLiteral("Леджербокс") : QString::fromStdString(caption)).toStdString());
    }
    dlg.hide();
}

// ---------------------------------------------------------------- image window

TEST_F(DesktopTest, ImageWindowKeepsItsNormalSizeOverTenCreationsAndStaysOnTheScreen)
{
    // A small owner in the corner: centred on it, the window would start off the screen.
    QWidget owner;
    // The centre of this owner is near (60, 40), so a window 520 by 470 centred on it would start
    // at about (-200, -195).
    owner.setGeometry(0, 0, 120, 80);
    owner.show();
    ASSERT_TRUE(WaitFor([&] { return Exposed(&owner); }, kWaitMs));

    const QSize saved(520, 470);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // The first creation starts from the template's size and saves it; the others from
        // the size saved, rewritten here so that each one starts from it.
        const QSize expected = i == 0 ? QSize(kImageWindowTemplateWidth, kImageWindowTemplateHeight) : saved;
        if (i > 0) {
            // The previous round saved a size too, so writing both keys again makes the start of
            // this round independent of it.
            WriteProfileInt(kTestsSection, kImageWidthKey, saved.width());
            WriteProfileInt(kTestsSection, kImageHeightKey, saved.height());
        }
        auto* window = new CCleannessDlg(nullptr, "Инфракрасное изображение");
        window->Create(&owner);
        // Exposure alone is not enough: the window manager applies the maximise later, and the
        // checks below are about a window that already fills the screen.
        ASSERT_TRUE(WaitFor([&] { return Exposed(window) && window->isMaximized() && window->size() == ScreenArea().size(); },
                            kWaitMs))
            << window->width() << "x" << window->height();
        QTest::qWait(100); // whatever the window manager still sends about the maximise
        // The window is maximised now, so its current size is the screen's; NormalSize has to give
        // the size it would return to.
        EXPECT_EQ(window->NormalSize(), expected);
        // Must save the normal size and not the maximised one, or the next start would open with
        // the screen's size as its normal size.
        window->SaveOrRestoreSize(true);
        // The default of -1 makes a key that was not written fail the comparison.
        EXPECT_EQ(GetProfileInt(kTestsSection, kImageWidthKey, -1), expected.width());
        EXPECT_EQ(GetProfileInt(kTestsSection, kImageHeightKey, -1), expected.height());

        if (i == 9) {
            // Un-maximised it takes its normal size, on the screen.
            window->showNormal();
            EXPECT_TRUE(WaitFor([&] { return window->size() == expected; }, kWaitMs)) << window->width() << "x" << window->height();
            // The whole frame contents must lie inside the area, although centring on the small
            // owner would put the corner at negative coordinates.
            EXPECT_TRUE(ScreenArea().contains(window->geometry())) << window->x() << "," << window->y();
            EXPECT_EQ(window->NormalSize(), expected);
        }
        // Destroyed before the next round, so each creation builds a new window and reads the
        // profile again.
        delete window;
    }
}

TEST_F(DesktopTest, BringingTheImageWindowToTheFrontKeepsItsNativeWindow)
{
    CCleannessDlg window(nullptr, "Инфракрасное изображение");
    window.Create(nullptr);
    ASSERT_TRUE(WaitFor([&] { return Exposed(&window) && window.isMaximized(); }, kWaitMs));
    // Kept for comparison: if Qt rebuilt the native window, winId would return a different number.
    const WId id = window.winId();
    // The window asks to stay above others, and the window manager confirms that through this
    // state.
    EXPECT_TRUE(WaitFor([&] { return WindowProperty(id, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"); }, kWaitMs));

    QWidget other;
    other.setWindowTitle(QStringLiteral("Другое окно"));
    other.show();
    // Another window has to be really on screen first, otherwise bringing the image window to the
    // front would have nothing to overtake.
    ASSERT_TRUE(WaitFor([&] { return Exposed(&other); }, kWaitMs));
    for (int i = 0; i < 3; ++i) {
        window.BringToFront();
        // Lets the events caused by the raise be handled before the next one.
        QTest::qWait(50);
    }
    EXPECT_EQ(window.winId(), id);
    EXPECT_TRUE(Exposed(&window));
    EXPECT_TRUE(window.isMaximized());
    // Still the window the window manager maps, in the normal (mapped) state.
    EXPECT_TRUE(WindowProperty(id, "WM_STATE").contains("Normal")) << WindowProperty(id, "WM_STATE").toStdString();
}

// ---------------------------------------------------------------- warning box

TEST_F(DesktopTest, WarningBoxAsksForATitleBarWithoutButtonsAndCentresItsText)
{
    // The list is global, so it is emptied before the test and again at its end to keep entries
    // from leaking between tests.
    g_blackList.clear();
    // The last two fields are the mask and its regular expression. Number 0000021 used below fits:
    // 000002 followed by one digit.
    g_blackList.push_back({"1000", "RUB", "АА", "000002*", "000002[0-9]"});
    ASSERT_TRUE(ShowBlackListWarning("1000", "0000021", false));
    // The show call returns while the box is still open and leaves it in this global pointer,
    // which is how the test reaches it.
    CBlackListMsgBox* box = g_pBlackListMsgBox;
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Exposed(box); }, kWaitMs));
    ASSERT_TRUE(WaitFor([&] { return !WindowTitle(box->winId()).isEmpty(); }, kWaitMs));
    EXPECT_EQ(WindowTitle(box->winId()), QStringLiteral("Внимание!"));

    // _MOTIF_WM_HINTS: the functions are given (flag 1) and hold neither close (0x20),
    // minimise (0x08) nor maximise (0x10); openbox keeps its own close action regardless.
    const QList<unsigned long> hints = MotifHints(box->winId());
    // Fatal on purpose, because the next lines index the list and a missing property gives an
    // empty one.
    ASSERT_GE(hints.size(), 3) << WindowProperty(box->winId(), "_MOTIF_WM_HINTS").toStdString();
    EXPECT_TRUE(hints[0] & 0x1);
    // The three bits together make 0x38, and none of them may be set.
    EXPECT_EQ(hints[1] & (0x20 | 0x08 | 0x10), 0u);
    const QString actions = WindowProperty(box->winId(), "_NET_WM_ALLOWED_ACTIONS");
    EXPECT_FALSE(actions.contains("MAXIMIZE")) << actions.toStdString();
    EXPECT_FALSE(actions.contains("RESIZE")) << actions.toStdString();

    // Two centred lines, no stray carriage return at the start of the second.
    auto* message = box->findChild<QLabel*>(QStringLiteral("message1062"));
    ASSERT_NE(message, nullptr);
    EXPECT_FALSE(message->text().contains(u'\r'));
    EXPECT_TRUE(message->text().contains(QStringLiteral("России.\nПроверьте")));
    EXPECT_TRUE(message->alignment() & Qt::AlignHCenter);
    SaveShot(box, QStringLiteral("warning-box.png"));
    // The box is not owned by the test, so it is closed through the program's own function.
    CloseBlackListWarning();
    g_blackList.clear();
}

// ---------------------------------------------------------------- Qt's own texts in Russian

// Runs `open` (which shows a modal dialog) and hands the dialog to `inspect` once shown.
void InspectModal(const std::function<void()>& open, const std::function<void(QWidget*)>& inspect)
{
    // Turned true only after the dialog was found and inspected, so a call to `open` that shows
    // nothing fails the test.
    bool inspected = false;
    // Set before `open`, which blocks until the dialog closes; the timer fires in the dialog's own
    // event loop.
    QTimer::singleShot(0, [&] {
        WaitFor([] { return QApplication::activeModalWidget() && Exposed(QApplication::activeModalWidget()); }, kWaitMs);
        QWidget* dialog = QApplication::activeModalWidget();
        // Without a dialog there is nothing to reject, and `inspected` stays false.
        if (!dialog)
            return;
        // Gives the dialog time to finish its layout and painting before it is examined or
        // photographed.
        QTest::qWait(100);
        inspect(dialog);
        inspected = true;
        // Reached even after a fatal assertion in `inspect`, since that leaves only the callback,
        // so `open` can return.
        qobject_cast<QDialog*>(dialog)->reject();
    });
    open();
    EXPECT_TRUE(inspected);
}

// Finds only buttons held in a QDialogButtonBox; a loose button elsewhere in the dialog is not in
// the list.
QStringList ButtonTexts(QWidget* dialog)
{
    QStringList texts;
    for (QDialogButtonBox* buttons : dialog->findChildren<QDialogButtonBox*>())
        for (QAbstractButton* b : buttons->buttons())
            texts << b->text();
    return texts;
}

TEST_F(DesktopTest, QtDialogsSpeakRussianUnderACLocale)
{
    // With this locale the environment gives Qt no reason to choose Russian, so the Russian texts
    // must come from the installation call below.
    ASSERT_EQ(qgetenv("LANG"), QByteArray("C.UTF-8"));
    ASSERT_TRUE(InstallRussianQtTranslations());
    EXPECT_EQ(QLocale().language(), QLocale::Russian);
    // The standalone form is the nominative one used in calendars; inside a full date Russian
    // takes the genitive, "декабря".
    EXPECT_EQ(QLocale().standaloneMonthName(12), QStringLiteral("декабрь"));

    // The folder picker, as the registration page opens it.
    InspectModal([] { CSettingsTabPage::s_chooseFolder(nullptr); }, [](QWidget* dialog) {
        const QStringList texts = ButtonTexts(dialog);
        // The loop after it would pass on an empty list. Finding buttons also shows that the
        // dialog is built from Qt widgets.
        ASSERT_FALSE(texts.isEmpty());
        for (const QString& t : texts)
            EXPECT_TRUE(HasCyrillic(t)) << t.toStdString();
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            // Hidden and empty labels are left out, since the user cannot read them.
            if (!label->text().isEmpty() && label->isVisible()) {
                EXPECT_TRUE(HasCyrillic(label->text())) << label->text().toStdString();
            }
        }
        SaveShot(dialog, QStringLiteral("folder-picker.png"));
    });

    // Message boxes: Yes, No and Cancel in Russian ("OK" is written so in Russian too).
    InspectModal([] { ShowQtMessageBox({"Выполнить изменения?", "Внимание", MB_YESNOCANCEL | MB_ICONQUESTION}); },
                 [](QWidget* dialog) {
                     const QStringList texts = ButtonTexts(dialog);
                     // The count guards the loop below, which would not notice a missing button.
                     EXPECT_EQ(texts.size(), 3);
                     for (const QString& t : texts)
                         EXPECT_TRUE(HasCyrillic(t)) << t.toStdString();
                     SaveShot(dialog, QStringLiteral("message-box.png"));
                 });
    InspectModal([] { ShowQtMessageBox({"Текст", "Внимание", MB_OKCANCEL}); }, [](QWidget* dialog) {
        // Only Cancel is looked for, because "OK" would fail a test for Cyrillic letters.
        EXPECT_TRUE(ButtonTexts(dialog).contains(QStringLiteral("Отмена"))) << ButtonTexts(dialog).join(u'|').toStdString();
    });

    // The edit fields' context menu.
    QLineEdit edit;
    // The caller has to delete this menu. Declared after `edit`, it is destroyed first, while the
    // line edit still exists.
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            EXPECT_TRUE(HasCyrillic(action->text())) << action->text().toStdString();
        }
    }
}

// ---------------------------------------------------------------- control widths

// Where a control's text would be cut, a line naming it.
void CheckTextFits(QWidget* w, QStringList* cut)
{
    // Controls on a tab that is not selected are skipped too, so a page has to be shown before it
    // is measured.
    if (!w->isVisible())
        return;
    const QFontMetrics fm(w->font());
    const QString name = w->objectName() + QStringLiteral(" (") + QString::fromLatin1(w->metaObject()->className()) + QStringLiteral(")");
    // An exact fit passes. Needing 82 with 75 at hand adds a line ending in "needs 82, has 75".
    auto report = [&](const QString& text, int need, int have) {
        if (need > have)
            *cut << QStringLiteral("%1 \"%2\": needs %3, has %4").arg(name, text).arg(need).arg(have);
    };
    if (auto* label = qobject_cast<QLabel*>(w)) {
        if (label->text().isEmpty())
            return;
        // A wrapping label grows downwards, so its height at the present width is compared; a
        // single line can only be too wide.
        if (label->wordWrap())
            report(label->text(), label->heightForWidth(label->contentsRect().width()), label->contentsRect().height());
        else
            report(label->text(), fm.horizontalAdvance(label->text()), label->contentsRect().width());
    } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(check);
        // The text starts 4 pixels after the indicator: with its right edge at 12, the room begins
        // at 16.
        const int indicator = check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, check).right() + 4;
        const QRect room = check->rect().adjusted(indicator, 0, 0, 0);
        // Wrapping into too many lines shows up in the height, and a single word too long to break
        // shows up in the width, so both are reported.
        const QRect need = fm.boundingRect(room, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, check->text());
        report(check->text(), need.height(), room.height());
        report(check->text(), need.width(), room.width());
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        // The style's margin lies on both sides of the text, hence twice.
        const int margin = 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
        report(button->text(), fm.horizontalAdvance(button->text()) + margin, button->width());
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
        QStyleOptionComboBox opt;
        opt.initFrom(combo);
        opt.editable = combo->isEditable();
        // The style gives the part left for text, without the arrow and the frame.
        const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo);
        // Tests all the entries, not just the current one, since the user may choose a longer one.
        for (int i = 0; i < combo->count(); ++i)
            report(combo->itemText(i), fm.horizontalAdvance(combo->itemText(i)), field.width());
    } else if (auto* date = qobject_cast<QDateEdit*>(w)) {
        // Day and month both have two digits, so the sample keeps its full length in a format
        // without leading zeros: d.M.yyyy gives 28.12.2028.
        const QString widest = QDate(2028, 12, 28).toString(date->displayFormat());
        QStyleOptionSpinBox opt;
        opt.initFrom(date);
        const QRect field = date->style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, date);
        report(widest, fm.horizontalAdvance(widest) + 4, field.width());
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
        report(group->title(), fm.horizontalAdvance(group->title()) + 16, group->width());
    } else if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
        // The size hint is protected in QTreeView but public in QAbstractItemView, hence the cast;
        // the call is virtual and still runs the tree's version. It measures the rows, while the
        // report names the column by its header.
        for (int c = 0; c < tree->columnCount(); ++c)
            report(tree->headerItem()->text(c), static_cast<const QAbstractItemView*>(tree)->sizeHintForColumn(c),
                   tree->columnWidth(c));
    }
}

QStringList CutTexts(QWidget* root)
{
    QStringList cut;
    // Goes through all levels below the root, but not the root itself.
    for (QWidget* w : root->findChildren<QWidget*>())
        CheckTextFits(w, &cut);
    return cut;
}

TEST_F(DesktopTest, NoTextOfThePagesIsCutAtTheDefaultFont)
{
    // Text widths depend on the font, so the measurements below only mean something with the
    // expected one.
    EXPECT_TRUE(QFontInfo(QApplication::font()).family().startsWith(QStringLiteral("DejaVu Sans")))
        << QFontInfo(QApplication::font()).family().toStdString();
    TestDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    ASSERT_TRUE(WaitFor([&] { return Exposed(&dlg); }, kWaitMs));
    // Joined into one string and compared with an empty one, so a failure prints the list of cut
    // texts.
    EXPECT_EQ(CutTexts(dlg.SettingsPageWidget()).join(u'\n').toStdString(), "");
    // The archive page has to be the visible one, or its controls would be skipped and the check
    // would pass without testing.
    ASSERT_TRUE(dlg.SelectTabChecked(1));
    QTest::qWait(50);
    EXPECT_EQ(CutTexts(dlg.ArchivePageWidget()).join(u'\n').toStdString(), "");
    SaveShot(&dlg, QStringLiteral("archive-page.png"));

    // The port list comes from a static function that can be replaced. The original is kept here
    // and put back after the dialog's block has ended.
    const auto enumPorts = CDeviceSearchDlg::s_enumPorts;
    // Fixed names make the column width test independent of the machine's ports; the two-digit
    // ttyACM10 is the longest.
    CDeviceSearchDlg::s_enumPorts = [](std::vector<std::string>& ports) { ports = {"/dev/ttyACM0", "/dev/ttyACM10", "/dev/ttyUSB3"}; };
    {
        CDeviceSearchDlg search(&dlg);
        search.show();
        ASSERT_TRUE(WaitFor([&] { return Exposed(&search); }, kWaitMs));
        // Three rows show that the list came from the replacement.
        EXPECT_EQ(search.PortList()->topLevelItemCount(), 3);
        EXPECT_EQ(CutTexts(&search).join(u'\n').toStdString(), "");
        SaveShot(&search, QStringLiteral("equipment-search.png"));
    }
    CDeviceSearchDlg::s_enumPorts = enumPorts;
    dlg.hide();
}

// ---------------------------------------------------------------- tray

class TrayDesktopTest : public DesktopTest {
protected:
    void SetUp() override
    {
        DesktopTest::SetUp();
        // The tray host is a separate program that may still be starting, so its arrival is waited
        // for.
        ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, kWaitMs)) << "no tray host";
    }
};

TEST_F(TrayDesktopTest, WithATrayTheCloseButtonHidesTheWindowWithOneNotification)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    ASSERT_TRUE(WaitFor([&] { return Exposed(&dlg); }, kWaitMs));
    // Without an icon the close button would take the exit path and the rest of the test would not
    // apply.
    ASSERT_TRUE(g_trayIconAdded);
    bool finished = false;
    // QDialog emits this when it is done, not when it is merely hidden, which lets the test tell
    // the two apart.
    QObject::connect(&dlg, &QDialog::finished, [&] { finished = true; });

    // The request comes in through the window manager, as a click on the frame's button would,
    // instead of a direct call to close.
    ASSERT_TRUE(CloseThroughWindowManager(dlg.winId()));
    ASSERT_TRUE(WaitFor([&] { return !dlg.isVisible(); }, kWaitMs));
    EXPECT_FALSE(finished); // the program goes on, in the tray
    // The counter is compared again after the status changes, so a later notification would show
    // as 2.
    EXPECT_EQ(g_trayIconData.balloonShows, 1);
    // Status changes while hidden post no further notification.
    dlg.m_manager.SetStatus(static_cast<int>(RegistrationStatus::NotConnected), false);
    dlg.m_manager.SetStatus(static_cast<int>(RegistrationStatus::Stopped), false);
    EXPECT_EQ(g_trayIconData.balloonShows, 1);

    // The tray icon's click brings it back.
    emit TraySystemIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(WaitFor([&] { return Exposed(&dlg); }, kWaitMs));
    EXPECT_FALSE(g_trayIconData.infoPending);
    // Unlike the close button, this path finishes the dialog even though the tray icon is there.
    dlg.OnExit();
    EXPECT_TRUE(finished);
}

} // namespace
