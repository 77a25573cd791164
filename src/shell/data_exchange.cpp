/*
 * Moves values between Qt controls and plain fields, in the direction the CDataExchange object
 * holds. Each DDX helper returns at once when the exchange has stopped or its control is null.
 * DDX_TextInt is the one helper that can fail: it parses the edit with ParseExchangeInt, checks
 * the range itself and reports through Fail, leaving the field untouched.
 */
#include "shell/data_exchange.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QString>

#include <climits>

#include "core/message_box.h"

void CDataExchange::Fail(QWidget* control, const std::string& message)
{
    // Recorded even when quiet, so Failed reports it, while Stopped stays false and later fields
    // are still saved.
    m_bFailed = true;
    if (m_bQuiet)
        return;
    if (!message.empty())
        ShowMessageBox(message, MB_OK | MB_ICONWARNING);
    if (control && control->isEnabled() && control->isVisible())
        control->setFocus();
}

std::string IntegerParseMessage()
{
    return "Введите целое число.";
}

std::string IntegerRangeMessage(int min, int max)
{
    return QString::fromUtf8("Введите целое число от %1 до %2.").arg(min).arg(max).toStdString();
}

void DDX_Check(CDataExchange& dx, QAbstractButton* box, int& value)
{
    if (dx.Stopped() || !box)
        return;
    if (dx.Saving()) {
        value = box->isChecked() ? 1 : 0;
        return;
    }
    // State 2 passes and shows as a tick, but saving writes back only 0 or 1.
    if (value < 0 || value > 2)
        value = 0;
    box->setChecked(value != 0);
}

void DDX_Text(CDataExchange& dx, QLineEdit* edit, std::string& value)
{
    if (dx.Stopped() || !edit)
        return;
    if (dx.Saving())
        value = edit->text().toStdString();
    else
        edit->setText(QString::fromStdString(value));
}

bool ParseExchangeInt(const std::string& text, long long* value)
{
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < text.size() && blank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    const size_t digitsStart = i;
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Digits past this bound are scanned but not added, so v cannot overflow. Twenty nines
        // stop growing after the seventeenth, far above INT_MAX, and end as 2147483647.
        if (v <= LLONG_MAX / 100)
            v = v * 10 + (text[i] - '0');
    }
    // Blank text or a lone sign has no digits and is refused.
    if (i == digitsStart)
        return false;
    while (i < text.size() && blank(text[i]))
        ++i;
    if (i != text.size())
        return false;
    if (negative)
        v = -v;
    // Like the C library's conversion, a number beyond the range reads as its end.
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *value = v;
    return true;
}

void DDX_TextInt(CDataExchange& dx, QLineEdit* edit, int& value, int min, int max)
{
    if (dx.Stopped() || !edit)
        return;
    if (!dx.Saving()) {
        edit->setText(QString::number(value));
        return;
    }
    long long read = 0;
    if (!ParseExchangeInt(edit->text().toStdString(), &read)) {
        dx.Fail(edit, IntegerParseMessage());
        return;
    }
    // A clamped number still fails a narrower range: for 1 to 99, 5000000000 reads as 2147483647
    // and gets the range message.
    if (read < min || read > max) {
        dx.Fail(edit, IntegerRangeMessage(min, max));
        return;
    }
    value = static_cast<int>(read);
}

void DDX_CBString(CDataExchange& dx, QComboBox* list, std::string& value)
{
    if (dx.Stopped() || !list)
        return;
    if (dx.Saving()) {
        value = list->currentIndex() < 0 ? std::string() : list->currentText().toStdString();
        return;
    }
    const QString text = QString::fromStdString(value);
    for (int i = 0; i < list->count(); ++i) {
        // The first match ends the loop, so entry order decides between several.
        if (list->itemText(i).startsWith(text, Qt::CaseInsensitive)) {
            list->setCurrentIndex(i);
            return;
        }
    }
}

void DDX_CBIndex(CDataExchange& dx, QComboBox* list, int& value)
{
    if (dx.Stopped() || !list)
        return;
    if (dx.Saving())
        value = list->currentIndex();
    else
        list->setCurrentIndex(value >= 0 && value < list->count() ? value : -1);
}
