// Renders the image window with a composed picture, keeps the screenshot as a PNG in the
// test's output folder and checks it pixel by pixel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <cstdlib>

#include "capture_fixtures.h"
#include "core/ini_file.h"
#include "images/compositor.h"
#include "images/image_window.h"
#include "images/pattern_archive.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"

namespace {

// Reference picture Pw x P, scanner picture W x H: the composed picture is W x (P + H).
constexpr int kPw = 200, kP = 150, kW = 400, kH = 240;
constexpr int kRefGrey = 128;

QString OutputFolder()
{
    const QByteArray tmp = qgetenv("TMPDIR");
    const QString base = tmp.isEmpty() ? QDir::tempPath() : QString::fromLocal8Bit(tmp);
    const QString folder = base + "/capture_screenshots";
    QDir().mkpath(folder);
    return folder;
}

int Grey(QRgb c) { return (qRed(c) + qGreen(c) + qBlue(c)) / 3; }

TEST(ImageWindowScreenshot, ComposedPictureOnScreen)
{
    TempDir dir;
    SetProfilePath((dir / "ledgerbox.ini").string());
    MessageRecorder recorder;
    ResetComposerMemory();
    g_irPatterns.clear();
    IrPattern reference;
    const emulator::Bytes png = Encode(FlatGrey(kPw, kP, kRefGrey), "PNG");
    reference.picture.assign(png.begin(), png.end());
    reference.denomination = "1000";
    reference.year = "1997";
    g_irPatterns.push_back(reference);

    EmulatedScanner scanner;
    // A ramp from 60 to 180: stretched, it must run from black to white.
    scanner.emu.SetPicture(Encode(GreyRamp(kW, kH, 60, 180), "JPG"));
    CCleannessDlg window(&scanner.protocol, "Инфракрасное изображение со сканера Kiv");
    window.m_nParamByte10 = 1;
    window.m_nParamByte11 = 40;
    ASSERT_TRUE(window.Create());
    ASSERT_TRUE(window.AcquireImage("1000", "1997", "1234567", 'F', 'S')); // resets only
    ASSERT_TRUE(window.AcquireImage("1000", "1997", "1234567", 'F', 'S'));
    QApplication::processEvents();
    ASSERT_EQ(window.Viewer().Picture().size(), QSize(kW, kP + kH));

    const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QString file = OutputFolder() + "/image_window.png";
    ASSERT_TRUE(shot.save(file, "PNG"));
    RecordProperty("screenshot", file.toStdString());
    ASSERT_EQ(shot.size(), window.size());

    // Where a point of the composed picture lands on screen.
    QRect fit;
    window.Viewer().GetFitRect(&fit, QRect(0, 0, kW, kP + kH));
    ASSERT_GT(fit.width(), kW); // enlarged, so single points are not averaged away
    auto at = [&](double x, double y) {
        const QPoint p = window.Viewer().mapTo(&window, QPoint(fit.left() + static_cast<int>(x * fit.width() / kW),
                                                               fit.top() + static_cast<int>(y * fit.height() / (kP + kH))));
        return shot.pixel(p);
    };

    // Black around the fitted picture.
    EXPECT_EQ(Grey(shot.pixel(0, 0)), 0);
    // Reference picture at the top left.
    EXPECT_NEAR(Grey(at(20, 20)), kRefGrey, 4);
    // The card: white inside, framed in black (the frame is 2 pixels wide on every side).
    EXPECT_GT(Grey(at(kW - 6, kP - 6)), 245);
    EXPECT_GT(Grey(at(kPw + 6, kP - 6)), 245);
    // (The text lines paint their own white background, which may cover the frame beside
    // them; the frame is checked away from the text.)
    EXPECT_LT(Grey(at(kW - 1, kP - 3)), 40);
    EXPECT_LT(Grey(at(kPw + 1, kP - 1)), 40);
    EXPECT_LT(Grey(at(kPw + 100, 1)), 40);
    // The check mark, in the middle of its long stroke (reference point Pw - 119, P - 131).
    const QRgb mark = at(kPw - 119 + 69, kP - 131 + 40.5);
    EXPECT_NEAR(qRed(mark), 66, 6);
    EXPECT_NEAR(qGreen(mark), 117, 6);
    EXPECT_NEAR(qBlue(mark), 102, 6);
    // The scanner's picture below, stretched to the full range.
    EXPECT_LT(Grey(at(2, kP + kH / 2)), 12);
    EXPECT_GT(Grey(at(kW - 3, kP + kH / 2)), 243);
    EXPECT_NEAR(Grey(at(kW / 2.0, kP + kH / 2)), 128, 12);
    const QRgb middle = at(kW / 2.0, kP + kH / 2);
    EXPECT_EQ(qRed(middle), qBlue(middle)); // grey

    g_irPatterns.clear();
    ResetComposerMemory();
}

} // namespace
