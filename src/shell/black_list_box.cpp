#include "shell/black_list_box.h"

#include <algorithm>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "resources/string_table.h"

CBlackListMsgBox* g_pBlackListMsgBox = nullptr;
int g_nBlackListBoxCountdown = 0;

namespace {

// The box keeps the proportions of its Windows dialog (381 x 98 dialog units, message at
// (7, 7), 367 x 84) at the usual 6 x 13 pixel dialog base units.
constexpr int kBoxWidth = 571;
constexpr int kBoxHeight = 159;
constexpr QRect kMessageRect(10, 11, 550, 136);

constexpr const char* kCaption = "Внимание!";

// Destroys the box; the countdown ends with it.
void CloseBox()
{
    delete g_pBlackListMsgBox;
    g_pBlackListMsgBox = nullptr;
    g_nBlackListBoxCountdown = 0;
}

void FillBox(CBlackListMsgBox* box, const BlackListEntry& entry, const std::string& denomination,
             const std::string& number)
{
    box->m_entry = entry;
    box->m_strDenomination = denomination;
    box->m_strNumber = number;
}

} // namespace

CBlackListMsgBox::CBlackListMsgBox()
    : QDialog(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint)
{
    setWindowTitle(QString::fromUtf8(kCaption));
    setFixedSize(kBoxWidth, kBoxHeight);
    // Takes no mouse or keyboard input.
    setEnabled(false);
    // A box left on screen must not keep the program running once the main window closes.
    setAttribute(Qt::WA_QuitOnClose, false);

    m_staticMessage = new QLabel(this);
    m_staticMessage->setObjectName(QStringLiteral("message1062"));
    m_staticMessage->setGeometry(kMessageRect);
    m_staticMessage->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_staticMessage->setWordWrap(true);
    m_staticMessage->setTextFormat(Qt::PlainText);
}

CBlackListMsgBox::~CBlackListMsgBox() = default;

void CBlackListMsgBox::OnInitDialog()
{
    m_font = QFont(QStringLiteral("Arial"));
    m_font.setStyleHint(QFont::SansSerif);
    m_font.setPixelSize(22);
    m_font.setWeight(QFont::Bold);
    m_staticMessage->setFont(m_font);

    // Red in every state: the whole window is disabled, which would otherwise grey it out.
    QPalette palette = m_staticMessage->palette();
    palette.setColor(QPalette::All, QPalette::WindowText, QColor(255, 0, 0));
    m_staticMessage->setPalette(palette);

    UpdateMessage();
}

void CBlackListMsgBox::UpdateMessage()
{
    const QByteArray format = LoadStringResource(IDS_BLACK_LIST_WARNING).toUtf8();
    // The message's line break is written "\n\r"; a CR drawn as a blank would push the
    // second line off centre.
    QString text = QString::asprintf(format.constData(), m_entry.series.c_str());
    text.remove(u'\r');
    m_staticMessage->setText(text);

    // The fonts at hand may set the text wider than Arial does: the box grows downwards
    // rather than cut the end of the warning off.
    const int height = std::max(kMessageRect.height(), m_staticMessage->heightForWidth(kMessageRect.width()));
    m_staticMessage->resize(kMessageRect.width(), height);
    setFixedSize(kBoxWidth, kBoxHeight - kMessageRect.height() + height);
}

void CBlackListMsgBox::closeEvent(QCloseEvent* event)
{
    event->ignore();
}

void CBlackListMsgBox::reject()
{
}

bool ShowBlackListWarning(std::string denomination, std::string number, bool close)
{
    if (close) {
        if (g_pBlackListMsgBox)
            CloseBox();
        return false;
    }

    const bool complete = !denomination.empty() && !number.empty();
    if (complete && g_pBlackListMsgBox && g_pBlackListMsgBox->m_strDenomination == denomination &&
        g_pBlackListMsgBox->m_strNumber == number)
        return true;

    if (!complete && g_pBlackListMsgBox) {
        if (g_nBlackListBoxCountdown > 0) {
            --g_nBlackListBoxCountdown;
            return true;
        }
        CloseBox();
        return false;
    }

    BlackListEntry entry;
    if (FindInBlackList(denomination, number, &entry)) {
        if (g_pBlackListMsgBox) {
            FillBox(g_pBlackListMsgBox, entry, denomination, number);
            g_pBlackListMsgBox->UpdateMessage();
            return true;
        }
        g_nBlackListBoxCountdown = kBlackListBoxPasses;
        auto* box = new CBlackListMsgBox;
        g_pBlackListMsgBox = box;
        FillBox(box, entry, denomination, number);
        box->OnInitDialog();
        box->show();

        QScreen* screen = box->screen() ? box->screen() : QGuiApplication::primaryScreen();
        const QRect desktop = screen ? screen->geometry() : QRect();
        const QRect frame = box->frameGeometry();
        box->raise();
        box->activateWindow();
        box->move(desktop.x() + desktop.width() / 2 - frame.width() / 2,
                  desktop.y() + desktop.height() / 2 - frame.height() / 2);
        return true;
    }

    if (g_pBlackListMsgBox)
        CloseBox();
    g_nBlackListBoxCountdown = 0;
    return false;
}

void CloseBlackListWarning()
{
    ShowBlackListWarning({}, {}, true);
}
