/*
 * Makes signed record lines and the files that hold them. The test keys have to be installed
 * before the first line is signed, and a failed signing throws, so no test goes on with an
 * unsigned line.
 */
#include "search_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "records/banknote_record.h"
#include "records/record_signature.h"
#include "support/temp_dir.h"

void InstallTestKeys()
{
    SetRecordPrivateKeyPem(TestPrivateKeyPem());
    SetRecordPublicKeyPem(TestPublicKeyPem());
}

std::string SignedLine(const std::string& text, int64_t time)
{
    CBanknoteRecord record;
    record.m_strText = text;
    if (record.Sign([time] { return time; }) != kSignOk)
        throw std::runtime_error("cannot sign " + text);
    return std::string(record.m_szLine, static_cast<size_t>(record.m_nLength));
}

std::string BanknoteText(const std::string& denomination, const std::string& number)
{
    return denomination + "RUB_2010_F_S," + number;
}

void WriteRecordFile(const std::filesystem::path& path, const std::vector<std::string>& lines)
{
    std::string bytes;
    for (const auto& line : lines)
        bytes += line + "\r\n";
    WriteFileBytes(path, bytes);
}

bool DropCachedPages(const std::filesystem::path& file)
{
    // The flush comes before the advice because the kernel does not drop dirty pages. Both results
    // are ignored, so true tells only that the file was opened.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    return true;
}
