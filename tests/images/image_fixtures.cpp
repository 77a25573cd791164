/*
 * Builds the pictures and password-protected archives that the image tests feed to the decoders
 * and the loader, and patches archive bytes to make inconsistent ones. Qt encodes pictures in
 * memory, while the cjpeg and zip programs work through files in a folder the caller gives. The
 * patching functions find an entry through its central directory record and change bytes already
 * in memory, so the result must be written to disk before a loader can open it as a file.
 */
#include "image_fixtures.h"

#include <QBuffer>
#include <gtest/gtest.h>
#include <stdexcept>

#include "support/temp_dir.h"

Bytes EncodeImage(const QImage& image, const char* format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, quality))
        throw std::runtime_error("cannot encode a test picture");
    return bytes.toStdString();
}

Bytes CjpegGrey(const std::filesystem::path& dir, const QImage& grey)
{
    Bytes pgm = "P5\n" + std::to_string(grey.width()) + " " + std::to_string(grey.height()) + "\n255\n";
    // Rows are copied one by one because QImage pads each scan line to a multiple of four bytes: a
    // picture 30 pixels wide has lines of 32. The picture must have one byte per pixel.
    for (int y = 0; y < grey.height(); ++y)
        pgm.append(reinterpret_cast<const char*>(grey.constScanLine(y)), static_cast<std::size_t>(grey.width()));
    const auto in = dir / "picture.pgm";
    const auto out = dir / "picture.jpg";
    WriteFileBytes(in, pgm);
    if (RunCommand("cjpeg -grayscale -quality 95 -outfile '" + out.string() + "' '" + in.string() + "'") != 0)
        throw std::runtime_error("cjpeg failed");
    return ReadFileBytes(out);
}

namespace {

void RunZip(const std::filesystem::path& dir, const std::filesystem::path& archive,
            const std::string& password, const ZipEntries& entries, bool stored)
{
    // The address in the name can come up again in a later call, so any leftover folder is removed
    // before the entries are written.
    const auto src = dir / ("zip-src-" + std::to_string(reinterpret_cast<std::uintptr_t>(&entries)));
    std::filesystem::remove_all(src);
    std::string names;
    for (const auto& [name, bytes] : entries) {
        const auto path = src / name;
        std::filesystem::create_directories(path.parent_path());
        WriteFileBytes(path, bytes);
        names += " '" + name + "'";
    }
    // zip runs inside the source folder so that entry names stay relative to it. The archive path
    // must therefore be absolute.
    const std::string command = "cd '" + src.string() + "' && zip -q -X -D " + (stored ? "-0 " : "") + "-P '"
        + password + "' '" + std::filesystem::absolute(archive).string() + "'" + names;
    if (RunCommand(command) != 0)
        throw std::runtime_error("zip failed");
    std::filesystem::remove_all(src);
}

// ZIP numbers are little-endian: bytes 01 02 00 00 give 513. Without the casts to unsigned char, a
// byte of 0x80 or more could be sign-extended and spoil the higher bits.
std::uint32_t Get32(const Bytes& b, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]))
        | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8
        | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16
        | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

unsigned Get16(const Bytes& b, std::size_t at)
{
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8;
}

void Put32(Bytes* b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*b)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

} // namespace

std::filesystem::path MakeZip(const std::filesystem::path& dir, const std::string& archiveName,
                              const std::string& password, const ZipEntries& entries, bool stored)
{
    const auto archive = dir / archiveName;
    // zip adds to an archive that already exists, so an old file of this name would leave its
    // entries in the new one.
    std::filesystem::remove(archive);
    RunZip(dir, archive, password, entries, stored);
    return archive;
}

void AddToZip(const std::filesystem::path& dir, const std::filesystem::path& archive,
              const std::string& password, const ZipEntries& entries, bool stored)
{
    RunZip(dir, archive, password, entries, stored);
}

// Scans for central directory signatures and returns the first record whose whole name matches; it
// throws if none does.
ZipEntryLayout FindZipEntry(const Bytes& zip, const std::string& name)
{
    const std::string signature("PK\x01\x02", 4);
    for (std::size_t at = zip.find(signature); at != Bytes::npos; at = zip.find(signature, at + 4)) {
        const unsigned nameLength = Get16(zip, at + 28);
        if (zip.compare(at + 46, nameLength, name) != 0 || nameLength != name.size())
            continue;
        ZipEntryLayout layout;
        layout.centralHeader = at;
        layout.localHeader = Get32(zip, at + 42);
        layout.compressedSize = Get32(zip, at + 20);
        // The local header has its own name and extra field lengths, and the extra field may
        // differ from the central one. With the header at 100, a 9-byte name and no extra field,
        // the data begins at 139.
        layout.dataOffset = layout.localHeader + 30 + Get16(zip, layout.localHeader + 26)
            + Get16(zip, layout.localHeader + 28);
        return layout;
    }
    throw std::runtime_error("no entry " + name);
}

void SetZipEntrySize(Bytes* zip, const std::string& name, std::uint32_t size)
{
    // The data and the compressed size stay as they were, so only the declared uncompressed size
    // stops matching the content.
    const ZipEntryLayout layout = FindZipEntry(*zip, name);
    Put32(zip, layout.centralHeader + 24, size);
    Put32(zip, layout.localHeader + 22, size);
}

void RenameZipEntry(Bytes* zip, const std::string& from, const std::string& to)
{
    // Equal lengths keep the offsets stored in the archive valid. This is checked before a byte
    // changes.
    if (from.size() != to.size())
        throw std::runtime_error("names differ in length");
    const ZipEntryLayout layout = FindZipEntry(*zip, from);
    zip->replace(layout.centralHeader + 46, from.size(), to);
    zip->replace(layout.localHeader + 30, from.size(), to);
}

Bytes TextBytes(const std::string& seed, std::size_t size)
{
    Bytes text;
    // Whole numbered lines are added until the size is reached, then the last one is cut to fit.
    // The same arguments give the same bytes, and size 0 gives none.
    for (std::size_t i = 0; text.size() < size; ++i)
        text += seed + " line " + std::to_string(i) + "\n";
    text.resize(size);
    return text;
}
