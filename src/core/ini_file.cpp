#include "core/ini_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "core/message_box.h"
#include "resources/string_table.h"

namespace {

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string Trim(const std::string& s)
{
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string g_profilePath;
// The last save failure shown, so that a failure that persists is shown once, not at every save.
std::string g_shownSaveFailure;

constexpr int kStrCaptionAttention = 21031;
constexpr int kStrProfileNotSaved = 21301;

// The reader trims blanks and one pair of enclosing quotes from a value; a value that begins or
// ends with either is written inside quotes, so it reads back exactly as it was.
std::string QuoteValue(const std::string& value)
{
    const auto marked = [](char c) { return c == ' ' || c == '\t' || c == '"'; };
    if (value.empty() || (!marked(value.front()) && !marked(value.back())))
        return value;
    return '"' + value + '"';
}

} // namespace

CIniFile::CIniFile(std::string path) : m_path(std::move(path))
{
    Reload();
}

void CIniFile::Reload()
{
    m_lines.clear();
    std::ifstream in(m_path, std::ios::binary);
    if (!in)
        return;
    std::string raw;
    std::string section;
    while (std::getline(in, raw)) {
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        Line line;
        line.text = raw;
        std::string t = Trim(raw);
        if (!t.empty() && t.front() == '[' && t.find(']') != std::string::npos) {
            section = Lower(Trim(t.substr(1, t.find(']') - 1)));
            line.isSectionHeader = true;
        } else if (!t.empty() && t.front() != ';' && t.find('=') != std::string::npos) {
            auto eq = t.find('=');
            line.key = Lower(Trim(t.substr(0, eq)));
            line.value = Trim(t.substr(eq + 1));
            // Quoted values lose their quotes, as the profile functions do.
            if (line.value.size() >= 2 && line.value.front() == '"' && line.value.back() == '"')
                line.value = line.value.substr(1, line.value.size() - 2);
        }
        line.section = section;
        m_lines.push_back(std::move(line));
    }
}

bool CIniFile::Save(std::string* error) const
{
    if (error)
        error->clear();
    std::ostringstream out;
    for (const auto& l : m_lines)
        out << l.text << "\r\n";
    const std::string text = out.str();

    // The new text goes to a file beside the profile that then replaces it, so that a write
    // that fails part way (a full disk, a quota) loses only the new values, never the profile.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target(m_path);
    if (fs::is_symlink(target, ec)) {
        const fs::path real = fs::canonical(target, ec);
        if (!ec)
            target = real;
    }
    // A profile the user may not write stays as it is: the rename below needs only the folder's
    // permission and would replace it all the same.
    if (::access(target.c_str(), W_OK) != 0 && errno != ENOENT) {
        if (error)
            *error = std::strerror(errno);
        return false;
    }
    const fs::path temp = target.string() + ".tmp";
    errno = 0;
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        if (f) {
            f << text;
            f.close();
            const bool written = !f.fail();
            if (written) {
                if (fs::exists(target, ec))
                    fs::permissions(temp, fs::status(target, ec).permissions(), ec);
                fs::rename(temp, target, ec);
                if (!ec)
                    return true;
            }
            const int err = errno;
            fs::remove(temp, ec);
            if (!written) {
                if (error)
                    *error = std::strerror(err ? err : EIO);
                return false;
            }
        }
    }
    // No file can be made beside the profile (a folder the user may not write to, holding a
    // profile the user may): the profile is rewritten in place.
    errno = 0;
    std::ofstream f(m_path, std::ios::binary | std::ios::trunc);
    if (f) {
        f << text;
        f.close();
        if (!f.fail())
            return true;
    }
    if (error)
        *error = std::strerror(errno ? errno : EIO);
    return false;
}

const CIniFile::Line* CIniFile::Find(const std::string& section, const std::string& key) const
{
    const std::string s = Lower(section), k = Lower(key);
    for (const auto& l : m_lines)
        if (!l.isSectionHeader && !l.key.empty() && l.section == s && l.key == k)
            return &l;
    return nullptr;
}

bool CIniFile::HasKey(const std::string& section, const std::string& key) const
{
    return Find(section, key) != nullptr;
}

std::string CIniFile::GetString(const std::string& section, const std::string& key, const std::string& def) const
{
    const Line* l = Find(section, key);
    return l ? l->value : def;
}

int CIniFile::GetInt(const std::string& section, const std::string& key, int def) const
{
    const Line* l = Find(section, key);
    if (!l)
        return def;
    return static_cast<int>(std::strtol(l->value.c_str(), nullptr, 10));
}

void CIniFile::SetString(const std::string& section, const std::string& key, const std::string& value)
{
    // A line break would end the key's line and let the rest of the value stand as keys of
    // its own (a folder name may hold one): such a value is not stored.
    if (value.find_first_of("\r\n") != std::string::npos)
        return;
    const std::string s = Lower(section), k = Lower(key);
    const std::string text = key + "=" + QuoteValue(value);
    int lastOfSection = -1;
    for (size_t i = 0; i < m_lines.size(); ++i) {
        Line& l = m_lines[i];
        if (l.section != s)
            continue;
        if (!l.isSectionHeader && l.key == k) {
            l.text = text;
            l.value = value;
            return;
        }
        // A new key goes after the last non-blank line of its section.
        if (l.isSectionHeader || !Trim(l.text).empty())
            lastOfSection = static_cast<int>(i);
    }
    Line line{text, s, k, value, false};
    if (lastOfSection >= 0) {
        m_lines.insert(m_lines.begin() + lastOfSection + 1, std::move(line));
        return;
    }
    m_lines.push_back(Line{"[" + section + "]", s, {}, {}, true});
    m_lines.push_back(std::move(line));
}

void CIniFile::SetInt(const std::string& section, const std::string& key, int value)
{
    SetString(section, key, std::to_string(value));
}

void SetProfilePath(const std::string& path)
{
    g_profilePath = path;
}

const std::string& GetProfilePath()
{
    return g_profilePath;
}

int GetProfileInt(const char* section, const char* key, int def)
{
    return CIniFile(g_profilePath).GetInt(section, key, def);
}

std::string GetProfileString(const char* section, const char* key, const std::string& def)
{
    return CIniFile(g_profilePath).GetString(section, key, def);
}

bool SaveProfile(const CIniFile& ini)
{
    std::string reason;
    if (ini.Save(&reason)) {
        g_shownSaveFailure.clear();
        return true;
    }
    const std::string failure = ini.Path() + '\n' + reason;
    if (failure != g_shownSaveFailure) {
        g_shownSaveFailure = failure;
        ShowMessageBox(LoadStringResource(kStrProfileNotSaved)
                           .arg(QString::fromStdString(ini.Path()), QString::fromStdString(reason))
                           .toStdString(),
                       MB_OK | MB_ICONERROR, LoadStringUtf8(kStrCaptionAttention));
    }
    return false;
}

void WriteProfileInt(const char* section, const char* key, int value)
{
    if (g_profilePath.empty())
        return;
    CIniFile ini(g_profilePath);
    ini.SetInt(section, key, value);
    SaveProfile(ini);
}

void WriteProfileString(const char* section, const char* key, const std::string& value)
{
    if (g_profilePath.empty())
        return;
    CIniFile ini(g_profilePath);
    ini.SetString(section, key, value);
    SaveProfile(ini);
}
