#pragma once
// A small private-profile (ini) store: sections and keys stay in file order, integers are
// decimal text, a missing key gives the caller's default, and a write keeps every other
// line of the file as it was.
#include <string>
#include <vector>

class CIniFile {
public:
    CIniFile() = default;
    explicit CIniFile(std::string path);

    // Reads the file again; a missing or unreadable file is an empty profile.
    void Reload();
    // Writes the file; false when it could not be written, with the reason in *error. A file
    // the user may not write is left as it is.
    bool Save(std::string* error = nullptr) const;

    const std::string& Path() const { return m_path; }

    bool HasKey(const std::string& section, const std::string& key) const;
    std::string GetString(const std::string& section, const std::string& key, const std::string& def) const;
    // Like GetPrivateProfileInt: leading blanks, an optional sign and the decimal digits that
    // follow; a value that starts with no digit reads as 0.
    int GetInt(const std::string& section, const std::string& key, int def) const;
    // A value holding a line break is not stored; the key keeps what it had.
    void SetString(const std::string& section, const std::string& key, const std::string& value);
    void SetInt(const std::string& section, const std::string& key, int value);

private:
    struct Line {
        std::string text;     // the line as read, or as written for a new or changed key
        std::string section;  // the section the line belongs to (lower-cased for look-ups)
        std::string key;      // lower-cased key for key lines, empty otherwise
        std::string value;
        bool isSectionHeader = false;
    };
    const Line* Find(const std::string& section, const std::string& key) const;

    std::string m_path;
    std::vector<Line> m_lines;
};

// The program's profile: a file beside the executable named after it, set at start-up.
void SetProfilePath(const std::string& path);
const std::string& GetProfilePath();

// Writes a profile; a failure is shown in a message naming the file and the reason, once:
// the same failure again is not shown until a save has succeeded.
bool SaveProfile(const CIniFile& ini);

// Profile functions over the program's profile file. Each write goes straight to the file;
// a failed write is shown through SaveProfile.
int GetProfileInt(const char* section, const char* key, int def);
std::string GetProfileString(const char* section, const char* key, const std::string& def);
void WriteProfileInt(const char* section, const char* key, int value);
void WriteProfileString(const char* section, const char* key, const std::string& value);
