#pragma once
// The black list: banknotes, by denomination and serial number, that must raise a warning
// when the scanner reports them. Read once at start-up from "black.lst" beside the
// executable; a serial number may leave single digits open ('*').
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One accepted line of "black.lst". All texts are UTF-8 (a Windows-1251 file is decoded).
struct BlackListEntry {
    std::string denomination;  // one of the denomination table's texts, as written
    std::string currency;      // three Latin letters, as written
    std::string series;        // the two series characters, as written
    std::string number;        // 7 to 9 characters, each a digit or '*' (any one digit)
    std::string numberPattern; // the number with every '*' as "[0-9]": what the line matches
};

// Answers "which is the first entry, in file order, that lists this banknote" without
// walking the list: per denomination and number length, a trie of the numbers in which
// '*' is one more symbol, each node knowing the smallest file position below it. A look-up
// follows the banknote's digit and the '*' branch at each position and drops every branch
// that cannot beat the best position found so far, so its cost is bounded by the number
// length (at most 2^9 paths), not by the list length.
class CBlackListMatcher {
public:
    static constexpr std::ptrdiff_t npos = -1;

    // Indexes `entries` (their denomination and number; numbers hold digits and '*').
    void Build(const std::vector<BlackListEntry>& entries);
    // Position in the indexed list of the first entry whose number matches the whole of
    // `number` for this exact denomination; npos when none does.
    std::ptrdiff_t Find(const std::string& denomination, const std::string& number) const;

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct Node {
        std::uint32_t firstChild = 0; // children are consecutive, '*' before the digits
        std::uint32_t minIndex = kNone; // smallest list position of the numbers below
        std::uint16_t childCount = 0;
        char symbol = 0;
    };
    struct Trie {
        std::size_t length = 0;
        std::vector<Node> nodes; // nodes[0] is the root
    };

    static std::string Key(const std::string& denomination, std::size_t length);
    static void BuildTrie(Trie& trie, std::vector<std::pair<std::string_view, std::uint32_t>>& numbers);
    static void Search(const Trie& trie, std::uint32_t node, std::size_t depth, const std::string& number,
                       std::uint32_t& best);

    std::unordered_map<std::string, Trie> m_tries; // by denomination and number length
};

// The program-wide list: the accepted lines in file order, duplicates included. Entries
// are only appended (or the whole list cleared); the matcher is rebuilt on the first
// look-up after a change.
class CBlackList {
public:
    using const_iterator = std::vector<BlackListEntry>::const_iterator;

    void push_back(BlackListEntry entry);
    void clear();
    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    const BlackListEntry& operator[](std::size_t i) const { return m_entries[i]; }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }

    // Position of the first entry listing this banknote; CBlackListMatcher::npos when none.
    std::ptrdiff_t Find(const std::string& denomination, const std::string& number) const;

private:
    std::vector<BlackListEntry> m_entries;
    mutable CBlackListMatcher m_matcher;
    mutable bool m_indexed = false;
};

extern CBlackList g_blackList;

// The name of the list file in the executable's folder.
inline constexpr const char* kBlackListFileName = "black.lst";

// Fills *lines (emptied first) with the lines of "black.lst" in `folder`, decoded to UTF-8
// (see DecodeBlackListText) and cleaned of every carriage return and tab. A missing or
// unreadable file gives true with no lines. An empty `folder` stands for an executable
// path that could not be read: the error is shown (code ENOENT) and the result is false.
bool ReadBlackListFile(const std::filesystem::path& folder, std::vector<std::string>* lines);

// Appends every accepted line of "black.lst" in `folder` (the executable's folder) to
// g_blackList, showing a warning for each line with a wrong denomination or number
// length. False when the file gave no lines at all (missing, empty, path unreadable).
bool LoadBlackList(const std::filesystem::path& folder);

// True with a copy of the first entry (file order) listing the banknote written to
// *entry; false for an empty denomination or number and for a banknote not listed.
bool FindInBlackList(const std::string& denomination, const std::string& number, BlackListEntry* entry);

// Replaces every occurrence of `find` (not empty) in `text`, left to right, without
// overlaps; an inserted text is not searched again.
void ReplaceAll(std::string& text, const std::string& find, const std::string& replacement);

// The file's bytes as UTF-8 text, decided line by line: a line that is valid UTF-8 (written
// on Linux) stays as it is, any other line is read as Windows-1251 (written on Windows). A
// leading byte-order mark is dropped.
std::string DecodeBlackListText(const std::string& bytes);
