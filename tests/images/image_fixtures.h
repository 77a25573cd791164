#pragma once
// Pictures and archives the image tests make for themselves.
#include <QImage>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "link/basic_device.h"

using Bytes = std::string;

// The encoded bytes of a picture in a Qt format ("JPG", "BMP", "PNG").
Bytes EncodeImage(const QImage& image, const char* format, int quality = 95);
// A grey picture whose pixel (x, y) is f(x, y).
template <class F>
QImage GreyImage(int width, int height, F f)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.scanLine(y)[x] = static_cast<uchar>(f(x, y));
    return image;
}
inline QImage FlatGrey(int width, int height, int level)
{
    return GreyImage(width, height, [level](int, int) { return level; });
}
// A grey JPEG made by `cjpeg -grayscale` from a PGM of the picture.
Bytes CjpegGrey(const std::filesystem::path& dir, const QImage& grey);

inline const BYTE* Data(const Bytes& b) { return reinterpret_cast<const BYTE*>(b.data()); }

// An archive made by `zip -q -P password` (with -0: stored, not compressed) from the given
// entries, in that order. Names may contain folders.
using ZipEntries = std::vector<std::pair<std::string, Bytes>>;
std::filesystem::path MakeZip(const std::filesystem::path& dir, const std::string& archiveName,
                              const std::string& password, const ZipEntries& entries, bool stored = false);
// Adds entries to an existing archive with another password.
void AddToZip(const std::filesystem::path& dir, const std::filesystem::path& archive,
              const std::string& password, const ZipEntries& entries, bool stored = false);

// Offsets into a ZIP file.
struct ZipEntryLayout {
    std::size_t centralHeader; // the entry's central directory record
    std::size_t localHeader;   // its local header
    std::size_t dataOffset;    // its (encrypted) data
    std::uint32_t compressedSize;
};
ZipEntryLayout FindZipEntry(const Bytes& zip, const std::string& name);
// Writes a different uncompressed size into both headers of an entry.
void SetZipEntrySize(Bytes* zip, const std::string& name, std::uint32_t size);
// Renames an entry in both headers; the new name must be as long as the old.
void RenameZipEntry(Bytes* zip, const std::string& from, const std::string& to);

// Test text for a deflated entry: compressible but not constant.
Bytes TextBytes(const std::string& seed, std::size_t size);
