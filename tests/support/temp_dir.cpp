/*
 * Gives a test a uniquely named folder that goes away with its object, plus whole-file reading and
 * writing and a shell runner that waits for its command.
 */
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/ledgerbox-test-XXXXXX";
    // mkdtemp fills in the X's in place; on failure the path stays empty and the destructor
    // removes nothing.
    if (char* p = mkdtemp(templ.data()))
        m_path = p;
}

TempDir::~TempDir()
{
    std::error_code ec;
    if (!m_path.empty() && !std::getenv("LEDGERBOX_KEEP_TEST_FILES"))
        std::filesystem::remove_all(m_path, ec);
}

std::string ReadFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

int RunCommand(const std::string& command, std::string* out)
{
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    // The pipe is drained even without out, so a command with much output cannot block on it.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out)
            out->append(buf, n);
    int status = pclose(p);
    // A command ended by a signal gives -1, like a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
