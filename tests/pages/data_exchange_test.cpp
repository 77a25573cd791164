// The integer exchange: what a saving exchange accepts, and which message it shows.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <gtest/gtest.h>

#include "shell/data_exchange.h"
#include "support/message_recorder.h"

namespace {

// One text typed into the edit and what the exchange must make of it. A stored value of 7 in a
// failing case means that the field kept its start value.
struct IntCase {
    const char* text;
    bool ok;
    int stored;           // the field after the exchange
    const char* message;  // empty: none
};

TEST(DataExchange, IntegerTextIsCheckedBeforeTheFieldChanges)
{
    // Blanks around the number and a plus sign are accepted, a blank inside is not. A whole number
    // outside 0 to 255 gets the range message, even one too long for a 64-bit integer. Text that
    // is no number, such as an empty one or a lone minus, gets the other message.
    const IntCase cases[] = {
        {"0", true, 0, ""},
        {"255", true, 255, ""},
        {"  17\t", true, 17, ""},
        {"+3", true, 3, ""},
        {"256", false, 7, "Введите целое число от 0 до 255."},
        {"-1", false, 7, "Введите целое число от 0 до 255."},
        {"99999999999999999999", false, 7, "Введите целое число от 0 до 255."},
        {"", false, 7, "Введите целое число."},
        {"12a", false, 7, "Введите целое число."},
        {"1 2", false, 7, "Введите целое число."},
        {"-", false, 7, "Введите целое число."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Made anew for each case, so the message count starts at zero.
        MessageRecorder recorder;
        QLineEdit edit;
        edit.setText(QString::fromUtf8(c.text));
        int field = 7;
        // true is the saving direction, from control to field; false, used further down, shows the
        // field in the control.
        CDataExchange dx(true);
        DDX_TextInt(dx, &edit, field, 0, 255);
        EXPECT_EQ(!dx.Failed(), c.ok);
        EXPECT_EQ(field, c.stored);
        if (*c.message) {
            // Fatal, because the next lines read the first message. It also ends the remaining
            // cases.
            ASSERT_EQ(recorder.Messages().size(), 1u);
            EXPECT_EQ(recorder.Messages()[0].text, c.message);
            EXPECT_EQ(recorder.Messages()[0].flags & MB_ICONMASK, unsigned(MB_ICONWARNING));
        } else {
            EXPECT_TRUE(recorder.Messages().empty());
        }
    }
}

TEST(DataExchange, AFailureStopsTheRestOfTheExchange)
{
    MessageRecorder recorder;
    QLineEdit bad, later;
    bad.setText("x");
    later.setText("5");
    int a = 1, b = 2;
    // Both calls share this object, which carries the failure from the first to the second. The
    // text "5" would be valid for b, so b stays 2 only because the exchange has already failed.
    CDataExchange dx(true);
    DDX_TextInt(dx, &bad, a, 0, 9);
    DDX_TextInt(dx, &later, b, 0, 9);
    EXPECT_TRUE(dx.Failed());
    EXPECT_EQ(b, 2);
    EXPECT_EQ(recorder.Messages().size(), 1u);
}

TEST(DataExchange, ShowingChecksAndLists)
{
    QCheckBox box;
    // Showing also corrects the field: 0, 1 and 2 are kept, while 5 and -1 become 0. The 5 comes
    // right after a checked box, so the box really has to be cleared.
    for (auto [value, shown, stored] : {std::tuple{1, true, 1}, {0, false, 0}, {2, true, 2}, {5, false, 0}, {-1, false, 0}}) {
        SCOPED_TRACE(value);
        int field = value;
        CDataExchange show(false);
        DDX_Check(show, &box, field);
        EXPECT_EQ(box.isChecked(), shown);
        EXPECT_EQ(field, stored);
    }

    QComboBox list;
    list.addItems({"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyUSB0"});
    // By text: the first entry beginning with the text, letter case ignored; no match keeps
    // the selection; saving with no selection gives an empty text.
    for (auto [text, index] : {std::pair{"/DEV/TTYUSB", 2}, {"/dev/ttyACM", 0}, {"/dev/ttyS0", 0}}) {
        SCOPED_TRACE(text);
        std::string field = text;
        CDataExchange show(false);
        DDX_CBString(show, &list, field);
        EXPECT_EQ(list.currentIndex(), index);
    }
    list.setCurrentIndex(-1);
    // Starts as "x" so that a save that leaves the field alone would show.
    std::string saved = "x";
    CDataExchange save(true);
    DDX_CBString(save, &list, saved);
    EXPECT_EQ(saved, "");

    // By index: an index without an entry shows no selection and saves as -1.
    for (auto [value, index] : {std::pair{1, 1}, {3, -1}, {-1, -1}}) {
        SCOPED_TRACE(value);
        int field = value;
        CDataExchange show(false);
        DDX_CBIndex(show, &list, field);
        EXPECT_EQ(list.currentIndex(), index);
        CDataExchange back(true);
        DDX_CBIndex(back, &list, field);
        EXPECT_EQ(field, index);
    }
}

} // namespace
