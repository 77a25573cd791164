// The warning box, offscreen: when it appears, how long it stays, what it shows and that
// nobody but the registration run can get rid of it.
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QWindow>

#include "resources/string_table.h"
#include "shell/black_list_box.h"
#include "support/message_recorder.h"

namespace {

// The box and its countdown are globals that outlive a test, so the fixture starts from a known
// list and ends with no box. Each ShowBlackListWarning call stands for one banknote pass, and its
// result tells whether a box is up afterwards.
class BlackListBoxTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_blackList.clear();
        g_blackList.push_back({"1000", "RUB", "АА", "1234567", "1234567"});
        // Entries go straight into the list without the loader, so the pattern is spelled out by
        // hand: each '*' of the number becomes [0-9].
        g_blackList.push_back({"100", "RUB", "ЕК", "12345**", "12345[0-9][0-9]"});
        g_blackList.push_back({"5000", "RUB", "ЖЗ", "7654321", "7654321"});
    }
    void TearDown() override
    {
        // Closed before the list is emptied, so the next test starts with a null box pointer and a
        // countdown of 0.
        CloseBlackListWarning();
        g_blackList.clear();
    }

    // Builds the expected text from the same string resource the program uses. The series is
    // passed as UTF-8, which is what %s of QString::asprintf expects.
    static QString Message(const char* series)
    {
        // The string's "\n\r" shows as one line break.
        return QString::asprintf(LoadStringResource(IDS_BLACK_LIST_WARNING).toUtf8().constData(), series)
            .replace(QStringLiteral("\n\r"), QStringLiteral("\n"));
    }
};

TEST_F(BlackListBoxTest, NothingHappensWithoutAListedBanknote)
{
    EXPECT_FALSE(ShowBlackListWarning("", "", true));
    EXPECT_FALSE(ShowBlackListWarning("1000", "", false));
    EXPECT_FALSE(ShowBlackListWarning("", "1234567", false));
    // The number is listed, but under 5000: denomination and number must match the same entry.
    EXPECT_FALSE(ShowBlackListWarning("1000", "7654321", false));
    EXPECT_EQ(g_pBlackListMsgBox, nullptr);
    EXPECT_EQ(g_nBlackListBoxCountdown, 0);
}

TEST_F(BlackListBoxTest, ListedBanknoteCreatesOneBoxAndTheSamePairKeepsIt)
{
    EXPECT_TRUE(ShowBlackListWarning("1000", "1234567", false));
    CBlackListMsgBox* box = g_pBlackListMsgBox;
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(g_nBlackListBoxCountdown, 10);
    EXPECT_EQ(box->m_strDenomination, "1000");
    EXPECT_EQ(box->m_strNumber, "1234567");

    // This pass takes the countdown from 10 to 9. The listed pair after it neither counts down nor
    // starts again at 10, hence the 9 below.
    ASSERT_TRUE(ShowBlackListWarning("1000", "", false)); // one pass without text
    EXPECT_TRUE(ShowBlackListWarning("1000", "1234567", false));
    EXPECT_EQ(g_pBlackListMsgBox, box);
    EXPECT_EQ(g_nBlackListBoxCountdown, 9);
    EXPECT_EQ(QApplication::topLevelWidgets().count(box), 1);
}

TEST_F(BlackListBoxTest, TenPassesWithoutTextKeepTheBoxAndTheEleventhClosesIt)
{
    ASSERT_TRUE(ShowBlackListWarning("1000", "1234567", false));
    // The box outlives a countdown of 0: ten passes lead from 10 to 0 with it still up, and the
    // pass that finds 0 closes it.
    for (int expected = 9; expected >= 0; --expected) {
        // Either text missing counts the same.
        EXPECT_TRUE(expected % 2 ? ShowBlackListWarning("", "1234567", false) : ShowBlackListWarning("1000", "", false));
        EXPECT_EQ(g_nBlackListBoxCountdown, expected);
        ASSERT_NE(g_pBlackListMsgBox, nullptr);
    }
    EXPECT_FALSE(ShowBlackListWarning("", "", false));
    EXPECT_EQ(g_pBlackListMsgBox, nullptr);
    EXPECT_EQ(g_nBlackListBoxCountdown, 0);
}

TEST_F(BlackListBoxTest, AnotherListedBanknoteRefreshesTheTextButNotTheCountdown)
{
    ASSERT_TRUE(ShowBlackListWarning("1000", "1234567", false));
    CBlackListMsgBox* box = g_pBlackListMsgBox;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ShowBlackListWarning("", "", false));
    ASSERT_EQ(g_nBlackListBoxCountdown, 7);

    // 1234542 fits the pattern of 12345** under 100, so the existing box takes over that entry.
    // The countdown stays at the 7 left by three empty passes.
    EXPECT_TRUE(ShowBlackListWarning("100", "1234542", false));
    EXPECT_EQ(g_pBlackListMsgBox, box);
    EXPECT_EQ(g_nBlackListBoxCountdown, 7);
    EXPECT_EQ(box->m_entry.series, "ЕК");
    EXPECT_EQ(box->m_strDenomination, "100");
    EXPECT_EQ(box->m_strNumber, "1234542");
    EXPECT_EQ(box->m_staticMessage->text(), Message("ЕК"));
}

TEST_F(BlackListBoxTest, UnlistedBanknoteOrCloseEndsTheBox)
{
    ASSERT_TRUE(ShowBlackListWarning("1000", "1234567", false));
    // Both texts are present but match no entry, which closes the box at once instead of using up
    // the countdown as a missing text does.
    EXPECT_FALSE(ShowBlackListWarning("1000", "1234568", false));
    EXPECT_EQ(g_pBlackListMsgBox, nullptr);
    EXPECT_EQ(g_nBlackListBoxCountdown, 0);

    ASSERT_TRUE(ShowBlackListWarning("5000", "7654321", false));
    // With the last argument true the box goes at once, although a pass with empty texts would
    // otherwise just count down.
    EXPECT_FALSE(ShowBlackListWarning("", "", true));
    EXPECT_EQ(g_pBlackListMsgBox, nullptr);
    EXPECT_EQ(g_nBlackListBoxCountdown, 0);

    // The same pair after a close is a new box with a fresh countdown.
    ASSERT_TRUE(ShowBlackListWarning("5000", "7654321", false));
    EXPECT_EQ(g_nBlackListBoxCountdown, 10);
    CloseBlackListWarning();
    EXPECT_EQ(g_pBlackListMsgBox, nullptr);
    EXPECT_EQ(g_nBlackListBoxCountdown, 0);
}

TEST_F(BlackListBoxTest, WindowIsTopMostWithoutCloseButtonDisabledAndOwnedByNobody)
{
    // A visible, activated window gives the box a candidate to attach itself to; the checks on
    // parent and transient parent below show that it doesn't.
    QWidget mainWindow;
    mainWindow.resize(300, 200);
    mainWindow.show();
    mainWindow.activateWindow();
    QApplication::processEvents();

    ASSERT_TRUE(ShowBlackListWarning("1000", "1234567", false));
    CBlackListMsgBox* box = g_pBlackListMsgBox;
    QApplication::processEvents();

    const Qt::WindowFlags flags = box->windowFlags();
    EXPECT_TRUE(box->isWindow());
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    // A disabled window takes no mouse or keyboard input, and being non-modal it doesn't block the
    // other windows.
    EXPECT_FALSE(box->isEnabled());
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(box->windowTitle(), QString::fromUtf8("Внимание!"));
    EXPECT_FALSE(box->testAttribute(Qt::WA_QuitOnClose)); // a box left on screen keeps no program alive

    EXPECT_EQ(box->parentWidget(), nullptr);
    // A widget has a window handle only once its native window exists, so this must hold before
    // the handle is dereferenced.
    ASSERT_NE(box->windowHandle(), nullptr);
    EXPECT_EQ(box->windowHandle()->transientParent(), nullptr);
    mainWindow.hide(); // the main window goes to the tray
    QApplication::processEvents();
    EXPECT_TRUE(box->isVisible());

    // Centred on the screen.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect frame = box->frameGeometry();
    // Each half is rounded down separately, so the order of the divisions matters: for a screen
    // 800 wide and a frame of 301 this gives 400 - 150 = 250, while (800 - 301) / 2 would give
    // 249.
    EXPECT_EQ(frame.x(), screen.x() + screen.width() / 2 - frame.width() / 2);
    EXPECT_EQ(frame.y(), screen.y() + screen.height() / 2 - frame.height() / 2);

    // Neither the window manager's close nor Escape ends it.
    EXPECT_FALSE(box->close());
    // QDialog answers Escape by calling reject(), whose default hides the dialog, so the direct
    // call stands in for the key press.
    box->reject();
    QApplication::processEvents();
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(g_pBlackListMsgBox, box);
}

TEST_F(BlackListBoxTest, MessageNamesTheSeriesInRedBoldCentredText)
{
    // The banknote's own number is not what the box names: the matching line's series is.
    ASSERT_TRUE(ShowBlackListWarning("100", "1234500", false));
    QLabel* label = g_pBlackListMsgBox->m_staticMessage;
    const QString text = label->text();
    EXPECT_EQ(text, Message("ЕК"));
    EXPECT_TRUE(text.contains(QString::fromUtf8("буквы серии «ЕК»")));
    EXPECT_TRUE(text.startsWith(QString::fromUtf8("Серийный номер купюры попадает в диапазон")));
    EXPECT_FALSE(text.contains(QStringLiteral("1234500")));

    const QFont font = label->font();
    EXPECT_EQ(font.pixelSize(), 22);
    EXPECT_TRUE(font.bold());
    // family() returns the requested name even where that font isn't installed; the style hint
    // then steers the choice of a substitute.
    EXPECT_EQ(font.family(), QStringLiteral("Arial"));
    EXPECT_EQ(font.styleHint(), QFont::SansSerif);
    EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
    EXPECT_TRUE(label->wordWrap());
    // The whole warning fits, whatever font stands in for Arial.
    EXPECT_LE(label->heightForWidth(label->width()), label->height());
    EXPECT_TRUE(g_pBlackListMsgBox->rect().contains(label->geometry()));
    // The label sits in a disabled box and is drawn with the Disabled colour group, so red set for
    // the active group alone would not show.
    EXPECT_EQ(label->palette().color(QPalette::Disabled, QPalette::WindowText), QColor(255, 0, 0));

    // What reaches the screen: red text, drawn in the middle of the control.
    const QImage image = label->grab().toImage();
    int red = 0;
    // Both bounds start outside the image, so the first red pixel replaces them; with no red at
    // all maxX stays -1 and the assertion after the loop stops the test.
    int minX = image.width();
    int maxX = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The limits allow for smoothed glyph edges: red covering three quarters of a white
            // pixel gives about (255, 64, 64) and counts, half cover gives about (255, 128, 128)
            // and doesn't.
            if (c.red() > 200 && c.green() < 80 && c.blue() < 80) {
                ++red;
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
            }
        }
    }
    EXPECT_GT(red, 200);
    ASSERT_GE(maxX, 0);
    // Compares the left margin with the right one. In an image 400 wide with red from 40 to 355
    // they are 40 and 44, within the permitted 50.
    EXPECT_NEAR(minX, image.width() - 1 - maxX, image.width() / 8);
}

} // namespace
