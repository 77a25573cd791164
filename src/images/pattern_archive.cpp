#include "images/pattern_archive.h"

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <new>
#include <regex>
#include <zip.h>

#include "core/app_paths.h"
#include "core/message_box.h"
#include "resources/string_table.h"

std::vector<IrPattern> g_irPatterns;

namespace {

constexpr const char* kCaption = "Внимание";
constexpr const char* kPathFailedText =
    "Ошибка %d при запросе текущего каталога для изображений купюр (GetModuleFileName).";
constexpr int kStrOpenFailed = 21309;
constexpr int kStrPasswordUnreadable = 21310;
constexpr int kStrPasswordOpensNothing = 21311;

// A message of the string table naming the file, or every place looked at when there is none.
void ShowFileMessage(int textId, const std::string& files)
{
    ShowMessageBox(LoadStringResource(textId).arg(QString::fromStdString(files)).toStdString(), MB_ICONERROR, kCaption);
}

// Closes an entry the way the loader needs it: libzip checks an entry's checksum only when a
// read meets the entry's end, so an entry read whole gets one more read that must find the
// end cleanly. A wrong password that slips past the header check, or damaged stored data,
// shows up here as a failed close.
bool CloseEntry(zip_file_t* file, bool readWhole)
{
    bool ok = true;
    if (readWhole) {
        BYTE probe;
        ok = zip_fread(file, &probe, 1) >= 0;
    }
    return zip_fclose(file) == 0 && ok;
}

// Reads an entry's data as it arrives: only bytes the archive really holds are written (the
// reserved rest of the claimed size stays untouched, so it takes no memory until padded).
// The count read, or -1 when the read failed.
zip_int64_t ReadEntry(zip_file_t* file, zip_uint64_t size, std::vector<BYTE>* data)
{
    constexpr zip_uint64_t kChunk = 1024 * 1024;
    data->reserve(static_cast<std::size_t>(size));
    zip_uint64_t have = 0;
    while (have < size) {
        const zip_uint64_t want = std::min(kChunk, size - have);
        data->resize(static_cast<std::size_t>(have + want));
        const zip_int64_t n = zip_fread(file, data->data() + have, want);
        if (n < 0)
            return -1;
        have += static_cast<zip_uint64_t>(n);
        if (static_cast<zip_uint64_t>(n) < want)
            break;
    }
    data->resize(static_cast<std::size_t>(have));
    return static_cast<zip_int64_t>(have);
}

// Appends the archive's entries to g_irPatterns until the first bad one. An entry that would
// take the sizes claimed so far past kMaxPatternArchiveSize is a bad one: the bound holds for
// the archive as a whole, since a few kilobytes of headers can claim any number of large
// entries. True when the first entry tried did not open, read and close cleanly: with the
// password given, not one entry opens. Throws std::bad_alloc when memory runs out.
bool LoadEntries(zip_t* archive, zip_int64_t count, const std::string& password)
{
    std::uint64_t claimed = 0;
    bool tried = false;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t info;
        zip_stat_init(&info);
        // Raw names: entry names are compared byte for byte as the archive stores them.
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &info) != 0
            || !(info.valid & ZIP_STAT_NAME) || !(info.valid & ZIP_STAT_SIZE))
            break;
        const std::string name = info.name;
        if (name.size() > kMaxPatternNameLength)
            continue;
        if (info.size > kMaxPatternEntrySize || info.size > kMaxPatternArchiveSize - claimed)
            break;
        claimed += info.size;
        const bool first = !tried;
        tried = true;
        zip_file_t* file = zip_fopen_index_encrypted(archive, static_cast<zip_uint64_t>(i), 0,
                                                     password.c_str());
        if (!file)
            return first;
        // Closes the entry on the way out when memory runs out before CloseEntry takes it.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);
        IrPattern pattern;
        const zip_int64_t read = ReadEntry(file, info.size, &pattern.picture);
        if (read < 0)
            return first;
        // A short read leaves the tail of the picture zero, up to the size the entry claims.
        pattern.picture.resize(static_cast<std::size_t>(info.size));
        ParsePatternEntryName(name, &pattern.denomination, &pattern.year, &pattern.side,
                              &pattern.orientation, &pattern.blank, &pattern.checkMark,
                              &pattern.logo);
        g_irPatterns.push_back(std::move(pattern));
        // A failed close ends the loading but keeps the entry just added.
        if (!CloseEntry(guard.release(), static_cast<zip_uint64_t>(read) == info.size))
            return first;
    }
    return false;
}

// LoadIrPatterns(archivePath, password); *nothingOpened tells whether not one entry opened.
bool LoadArchive(const std::filesystem::path& archivePath, const std::string& password, bool* nothingOpened)
{
    *nothingOpened = false;
    int openError = 0;
    zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &openError);
    if (!archive) {
        ShowFileMessage(kStrOpenFailed, archivePath.string());
        return false;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) {
        zip_discard(archive);
        return false;
    }
    const std::size_t firstNew = g_irPatterns.size();
    try {
        *nothingOpened = LoadEntries(archive, count, password);
    } catch (const std::bad_alloc&) {
        // Memory ran out part way: a failed load, as if the archive could not be read at all.
        zip_discard(archive);
        g_irPatterns.erase(g_irPatterns.begin() + static_cast<std::ptrdiff_t>(firstNew), g_irPatterns.end());
        g_irPatterns.shrink_to_fit();
        ShowFileMessage(kStrOpenFailed, archivePath.string());
        return false;
    }
    zip_discard(archive);
    return true;
}

template <class Test>
IrPattern FindFirst(Test test)
{
    for (const IrPattern& p : g_irPatterns)
        if (test(p))
            return p;
    return IrPattern{};
}

} // namespace

std::string ReadPatternPassword(const std::filesystem::path& passwordFile)
{
    std::ifstream in(passwordFile, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

bool LoadIrPatterns()
{
    if (!QCoreApplication::instance())
        return false;
    const QString exePath = QCoreApplication::applicationFilePath();
    if (exePath.isEmpty()) {
        ShowMessageBox(QString::fromUtf8(kPathFailedText).replace("%d", QString::number(errno)).toStdString(),
                       MB_ICONERROR, kCaption);
        return false;
    }
    const std::filesystem::path archive = FindConfigFile(kPatternArchiveName);
    std::error_code ec;
    if (!std::filesystem::exists(archive, ec)) {
        ShowFileMessage(kStrOpenFailed, ListConfigFileCandidates(kPatternArchiveName));
        return false;
    }
    // Without its password no entry opens: the user is told which file should hold it (every
    // place looked at when there is none; the file when it is unreadable or empty).
    const std::filesystem::path passwordFile = FindConfigFile(kPatternPasswordName);
    const std::string password = ReadPatternPassword(passwordFile);
    if (password.empty()) {
        const std::string files = std::filesystem::exists(passwordFile, ec)
            ? passwordFile.string()
            : ListConfigFileCandidates(kPatternPasswordName);
        ShowFileMessage(kStrPasswordUnreadable, files);
    }
    bool nothingOpened = false;
    const bool loaded = LoadArchive(archive, password, &nothingOpened);
    // The password file is this program's own configuration: a password that opens not one
    // entry is told (an archive that fails after some entries stays silent, as damage does).
    if (nothingOpened && !password.empty())
        ShowMessageBox(LoadStringResource(kStrPasswordOpensNothing)
                           .arg(QString::fromStdString(archive.string()), QString::fromStdString(passwordFile.string()))
                           .toStdString(),
                       MB_ICONERROR, kCaption);
    return loaded;
}

bool LoadIrPatterns(const std::filesystem::path& archivePath, const std::string& password)
{
    bool nothingOpened = false;
    return LoadArchive(archivePath, password, &nothingOpened);
}

void ParsePatternEntryName(const std::string& name, std::string* denomination, std::string* year,
                           int* side, int* orientation, bool* blank, bool* checkMark, bool* logo)
{
    if (name.empty())
        return;
    *blank = false;
    *checkMark = false;
    denomination->clear();
    year->clear();
    *side = 'F';
    *orientation = 'S';

    if (name == "blank.jpg") {
        *blank = true;
        return;
    }
    if (name == "galka.png") {
        *checkMark = true;
        return;
    }
    if (name == "logo.bmp") {
        *logo = true;
        return;
    }

    struct Rule {
        std::regex pattern;
        int side;
        int orientation;
    };
    static const Rule rules[] = {
        {std::regex(R"((\d{3,4})\-(\d{4})\-front\-straight\.jpg)"), 'F', 'S'},
        {std::regex(R"((\d{3,4})\-(\d{4})\-back\-straight\.jpg)"), 'B', 'S'},
        {std::regex(R"((\d{3,4})\-(\d{4})\-front\-rotated\.jpg)"), 'F', 'R'},
        {std::regex(R"((\d{3,4})\-(\d{4})\-back\-rotated\.jpg)"), 'B', 'R'},
    };
    for (const Rule& rule : rules) {
        std::smatch m;
        if (std::regex_match(name, m, rule.pattern)) {
            *denomination = m[1].str();
            *year = m[2].str();
            *side = rule.side;
            *orientation = rule.orientation;
            return;
        }
    }
}

IrPattern FindIrPattern(const std::string& denomination, const std::string& year, int side,
                        int orientation)
{
    return FindFirst([&](const IrPattern& p) {
        return p.denomination == denomination && p.year == year && p.side == side
            && p.orientation == orientation;
    });
}

IrPattern GetBlankPattern()
{
    return FindFirst([](const IrPattern& p) { return p.blank; });
}

IrPattern GetLogoPattern()
{
    return FindFirst([](const IrPattern& p) { return p.logo; });
}
