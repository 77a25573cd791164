// The archive page's results box fed by a real archive search over a signed record file.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "records/record_file.h"
#include "support/test_keys.h"
#include "shell/service_tab_page.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"

namespace {

// The colour of every character of one line (block) of the box.
std::vector<QColor> LineColours(QTextEdit* box, int line)
{
    std::vector<QColor> out;
    const QTextBlock b = box->document()->findBlockByNumber(line);
    // A fragment is a run of characters in one format. Its colour is repeated for each character,
    // so an index into the result is also an index into the text of the line.
    for (auto it = b.begin(); !it.atEnd(); ++it)
        for (int i = 0; i < it.fragment().length(); ++i)
            out.push_back(it.fragment().charFormat().foreground().color());
    return out;
}

TEST(ServicePageSearch, HitsArePrintedInTheirColours)
{
    ASSERT_TRUE(UseTestKeys());
    TempDir dir;
    const CSettings saved = g_settings;
    g_settings.Folder = dir.path().string();
    // The record is made at 10:00 and the page's clock below says 14:05 on the same day, so the
    // page's starting period, today, covers it.
    const std::int64_t stamp = LocalTime(2019, 9, 23, 10, 0, 0);
    {
        // The writer and its recorder end with this block, before the page and the recorder that
        // watches the search are made.
        MessageRecorder recorder;
        CRecordFile file([&] { return stamp; });
        ASSERT_TRUE(file.OpenToday());
        CBanknoteRecord record;
        ASSERT_TRUE(file.AddRecord("100RUB_1997_F_S,1234567", &record));
        ASSERT_TRUE(file.Flush(true));
    }
    g_settings = saved;

    CServiceTabPage::s_now = [] { return std::time_t(LocalTime(2019, 9, 23, 14, 5, 0)); };
    CServiceTabPage page;
    MessageRecorder recorder;
    auto* box = qobject_cast<QTextEdit*>(page.Control(IDC_ARCHIVE_RESULTS));
    qobject_cast<QLineEdit*>(page.Control(IDC_ARCHIVE_FOLDER))->setText(QString::fromStdString(dir.path().string()));
    struct Case {
        const char* number;
        QString line;
        int redDigit;      // -1: none
        QColor wordsColour;
    };
    // The file holds 1234567 alone, and the printed line shows that stored number, not the one
    // typed. Typing 1234568 differs from it at digit index 6, the last one, which turns red.
    const Case cases[] = {
        {"1234567", QString::fromUtf8("№1234567: 23.09.2019, 10:00 - полное совпадение"), -1, QColor(50, 200, 85)},
        {"1234568", QString::fromUtf8("№1234567: 23.09.2019, 10:00 - отличие в одном знаке"), 6, QColor(0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        qobject_cast<QLineEdit*>(page.Control(IDC_ARCHIVE_NUMBER))->setText(c.number);
        QTest::mouseClick(page.Control(IDC_ARCHIVE_SEARCH), Qt::LeftButton);
        EXPECT_TRUE(recorder.Messages().empty());
        const QStringList lines = box->toPlainText().split(QLatin1Char('\n'));
        // An assertion that ends the test, because lines[2] is read next; the hit is the third
        // line of the box.
        ASSERT_GE(lines.size(), 3);
        EXPECT_EQ(lines[2], c.line);
        // The sign, the digits (red where they differ), the tail, then the words.
        const std::vector<QColor> colours = LineColours(box, 2);
        // Also fatal on failure, since fixed indexes into the colours follow.
        ASSERT_EQ(int(colours.size()), c.line.size());
        // Character 0 is the № sign, so digit i stands at 1 + i: the red digit 6 is character 7.
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(colours[1 + i], i == c.redDigit ? QColor(255, 0, 0) : QColor(0, 0, 0)) << i;
        EXPECT_EQ(colours[0], QColor(0, 0, 0));
        // The sign, seven digits, a colon and a space fill indexes 0 to 9, so 10 is the first
        // character after them.
        EXPECT_EQ(colours[10], QColor(0, 0, 0)); // the time
        EXPECT_EQ(colours.back(), c.wordsColour);
        // Printing is not undoable: Ctrl+Z in the box takes nothing away.
        const QString printed = box->toPlainText();
        box->setFocus();
        // Pressed more than once, so that text printed in several steps would be noticed too.
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(box, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_FALSE(box->document()->isUndoAvailable());
        EXPECT_EQ(box->toPlainText(), printed);
    }
    // Aborted by Enter at the search's first dispatch: the hit is not printed.
    qobject_cast<QLineEdit*>(page.Control(IDC_ARCHIVE_NUMBER))->setText("1234567");
    // Queued before the click, because the click returns only after the search is over. The call
    // therefore runs inside the search, when it dispatches events, and Enter then means abort.
    QMetaObject::invokeMethod(&page, [&] { QTest::keyClick(page.Control(IDC_ARCHIVE_NUMBER), Qt::Key_Return); },
                              Qt::QueuedConnection);
    QTest::mouseClick(page.Control(IDC_ARCHIVE_SEARCH), Qt::LeftButton);
    EXPECT_EQ(page.SearchTask().GetState(), Stopped);
    EXPECT_FALSE(box->toPlainText().contains(QString::fromUtf8("полное совпадение")));
    EXPECT_TRUE(box->toPlainText().startsWith(QString::fromUtf8("Поиск банкноты 100 рублей")));
    CServiceTabPage::s_now = [] { return std::time(nullptr); };
}

} // namespace
