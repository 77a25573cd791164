// Builds a sample infrared pattern archive ("ir-patterns.dat") from pictures drawn here: the
// blank picture, the logo and the four sides and orientations of a few denominations, each
// entry encrypted with the archive password as `zip -P` does (traditional PKWARE).
//
//   make-patterns OUT.dat PASSWORD_FILE
//   make-patterns --scanner-picture DENOMINATION OUT.jpg
//
// The password is read from the first line of PASSWORD_FILE; when the file does not exist a
// random one is made and written there, readable by its owner only. It is never printed.
// The second form draws an infrared picture of a banknote as the scanner would take it
// (640 x 480, grey JPEG), for the scanner emulator to serve.
#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "images/pattern_archive.h"

namespace {

// Tall enough for the information card the image window draws beside a reference picture:
// its three lines with their gaps take 172 pixels, inside a frame of 2.
constexpr int kPictureWidth = 300;
constexpr int kPictureHeight = 180;
constexpr int kScannerWidth = 640;
constexpr int kScannerHeight = 480;
constexpr std::size_t kPasswordLength = 20;

struct Denomination {
    const char* value;
    const char* year;
};
constexpr Denomination kDenominations[] = {
    {"100", "1997"}, {"200", "2017"}, {"500", "1997"}, {"1000", "1997"}, {"2000", "2017"}, {"5000", "1997"},
};

struct Entry {
    std::string name;
    QByteArray bytes;
};

QByteArray Encode(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, 90))
        return {};
    return bytes;
}

QFont SampleFont(int pixelSize, bool bold)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

// A grey picture in the manner of an infrared pattern: banded background, frame, the
// denomination large, the year and side small; rotated pictures are turned half round.
QImage DrawPattern(const QString& big, const QString& small, int seed, bool rotated)
{
    QImage image(kPictureWidth, kPictureHeight, QImage::Format_RGB32);
    image.fill(QColor(40, 40, 40));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int band = 0; band < 12; ++band) {
        const int grey = 60 + (band * 37 + seed * 23) % 120;
        painter.fillRect(QRect(band * 25, 0, 25, kPictureHeight), QColor(grey, grey, grey));
    }
    painter.setPen(QPen(QColor(230, 230, 230), 4));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRect(6, 6, kPictureWidth - 12, kPictureHeight - 12));
    painter.drawEllipse(QPoint(240, kPictureHeight / 2), 30 + seed % 10, 30 + seed % 10);
    painter.setFont(SampleFont(56, true));
    painter.setPen(QColor(250, 250, 250));
    painter.drawText(QRect(16, 16, 200, 80), Qt::AlignLeft | Qt::AlignVCenter, big);
    painter.setFont(SampleFont(18, false));
    painter.drawText(QRect(16, kPictureHeight - 50, 260, 36), Qt::AlignLeft | Qt::AlignVCenter, small);
    painter.end();
    if (rotated)
        image = image.mirrored(true, true);
    return image.convertToFormat(QImage::Format_Grayscale8);
}

// A banknote under the scanner in infrared: a dim field, the note lighter with its
// denomination and a watermark oval, shading across it, so the contrast stretch has work.
QImage DrawScannerPicture(const QString& denomination)
{
    QImage image(kScannerWidth, kScannerHeight, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient field(0, 0, kScannerWidth, kScannerHeight);
    field.setColorAt(0, QColor(50, 50, 50));
    field.setColorAt(1, QColor(90, 90, 90));
    painter.fillRect(image.rect(), field);
    const QRect note(40, 60, kScannerWidth - 80, kScannerHeight - 120);
    QLinearGradient paper(note.topLeft(), note.bottomRight());
    paper.setColorAt(0, QColor(150, 150, 150));
    paper.setColorAt(1, QColor(190, 190, 190));
    painter.setPen(Qt::NoPen);
    painter.setBrush(paper);
    painter.drawRoundedRect(note, 12, 12);
    painter.setBrush(QColor(120, 120, 120));
    painter.drawEllipse(QPoint(note.right() - 110, note.center().y()), 70, 100);
    painter.setFont(SampleFont(96, true));
    painter.setPen(QColor(70, 70, 70));
    painter.drawText(note.adjusted(30, 20, -200, -20), Qt::AlignLeft | Qt::AlignVCenter, denomination);
    painter.end();
    return image.convertToFormat(QImage::Format_Grayscale8);
}

QImage DrawLogo()
{
    QImage image(240, 64, QImage::Format_RGB32);
    image.fill(QColor(255, 255, 255));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(66, 117, 102));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRect(8, 8, 48, 48), 8, 8);
    painter.setFont(SampleFont(26, true));
    painter.setPen(QColor(40, 40, 40));
    painter.drawText(QRect(66, 8, 170, 48), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Ledgerbox"));
    painter.end();
    // An 8-bit picture with a colour table, as the logo is kept.
    return image.convertToFormat(QImage::Format_Indexed8);
}

std::vector<Entry> MakeEntries()
{
    std::vector<Entry> entries;
    QImage blank(kPictureWidth, kPictureHeight, QImage::Format_Grayscale8);
    blank.fill(QColor(24, 24, 24));
    entries.push_back({"blank.jpg", Encode(blank, "JPG")});
    int seed = 0;
    for (const Denomination& d : kDenominations) {
        for (const char* side : {"front", "back"}) {
            for (const char* orientation : {"straight", "rotated"}) {
                const std::string name = std::string(d.value) + "-" + d.year + "-" + side + "-" + orientation + ".jpg";
                const QString small = QStringLiteral("%1 %2 %3").arg(QLatin1String(d.year), QLatin1String(side),
                                                                    QLatin1String(orientation));
                const QImage picture = DrawPattern(QLatin1String(d.value), small, ++seed,
                                                   std::string(orientation) == "rotated");
                entries.push_back({name, Encode(picture, "JPG")});
            }
        }
    }
    entries.push_back({"logo.bmp", Encode(DrawLogo(), "BMP")});
    return entries;
}

// A random password of lower-case letters, written to a new file of mode 0600.
bool CreatePasswordFile(const std::filesystem::path& path, std::string* password)
{
    std::random_device random;
    std::uniform_int_distribution<int> letter('a', 'z');
    password->clear();
    for (std::size_t i = 0; i < kPasswordLength; ++i)
        password->push_back(static_cast<char>(letter(random)));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    const std::string line = *password + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return ::close(fd) == 0 && ok;
}

bool WriteArchive(const std::filesystem::path& out, const std::vector<Entry>& entries,
                  const std::string& password)
{
    int error = 0;
    zip_t* archive = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) {
        std::fprintf(stderr, "make-patterns: cannot create %s (libzip error %d)\n", out.c_str(), error);
        return false;
    }
    for (const Entry& e : entries) {
        zip_source_t* source = zip_source_buffer(archive, e.bytes.constData(),
                                                 static_cast<zip_uint64_t>(e.bytes.size()), 0);
        const zip_int64_t index = source ? zip_file_add(archive, e.name.c_str(), source, ZIP_FL_OVERWRITE) : -1;
        if (index < 0) {
            if (source)
                zip_source_free(source);
            std::fprintf(stderr, "make-patterns: cannot add %s: %s\n", e.name.c_str(), zip_strerror(archive));
            zip_discard(archive);
            return false;
        }
        if (zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE,
                                    password.c_str()) != 0) {
            std::fprintf(stderr, "make-patterns: cannot encrypt %s: %s\n", e.name.c_str(), zip_strerror(archive));
            zip_discard(archive);
            return false;
        }
    }
    if (zip_close(archive) != 0) {
        std::fprintf(stderr, "make-patterns: cannot write %s: %s\n", out.c_str(), zip_strerror(archive));
        zip_discard(archive);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const bool scannerPicture = argc == 4 && std::string(argv[1]) == "--scanner-picture";
    if (argc != 3 && !scannerPicture) {
        std::fprintf(stderr, "usage: make-patterns OUT.dat PASSWORD_FILE\n"
                             "       make-patterns --scanner-picture DENOMINATION OUT.jpg\n");
        return 2;
    }

    // Drawing text needs a GUI application, not a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    if (scannerPicture) {
        const QByteArray jpeg = Encode(DrawScannerPicture(QString::fromLocal8Bit(argv[2])), "JPG");
        QFile file(QString::fromLocal8Bit(argv[3]));
        if (jpeg.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size()) {
            std::fprintf(stderr, "make-patterns: cannot write %s\n", argv[3]);
            return 1;
        }
        return 0;
    }
    const std::filesystem::path out = argv[1];
    const std::filesystem::path passwordFile = argv[2];

    std::string password;
    std::error_code ec;
    if (std::filesystem::exists(passwordFile, ec)) {
        password = ReadPatternPassword(passwordFile);
        if (password.empty()) {
            std::fprintf(stderr, "make-patterns: %s holds no password\n", passwordFile.c_str());
            return 1;
        }
    } else if (!CreatePasswordFile(passwordFile, &password)) {
        std::fprintf(stderr, "make-patterns: cannot create %s\n", passwordFile.c_str());
        return 1;
    }

    const std::vector<Entry> entries = MakeEntries();
    for (const Entry& e : entries) {
        if (e.bytes.isEmpty()) {
            std::fprintf(stderr, "make-patterns: cannot encode %s\n", e.name.c_str());
            return 1;
        }
    }
    if (!WriteArchive(out, entries, password))
        return 1;
    std::printf("make-patterns: wrote %zu pictures to %s\n", entries.size(), out.c_str());
    return 0;
}
