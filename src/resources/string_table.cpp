/*
 * Gathers the entries of the included lists into one hash map, from which both lookups are served;
 * the QString one converts the UTF-8 result.
 */
#include "resources/string_table.h"

#include <unordered_map>

namespace {

struct StringEntry {
    int id;
    const char* text;
};

// One file of entries per area of the program, so that each keeps its own texts together.
constexpr StringEntry kStrings[] = {
#include "resources/strings_core.inc"
#include "resources/strings_link.inc"
#include "resources/strings_records.inc"
#include "resources/strings_images.inc"
#include "resources/strings_shell.inc"
#include "resources/strings_files.inc"
};

const std::unordered_map<int, const char*>& Table()
{
    // Built on the first lookup, once even when threads race for it, and constant afterwards.
    static const std::unordered_map<int, const char*> table = [] {
        std::unordered_map<int, const char*> t;
        // emplace keeps the first entry of a repeated id, so the include order decides.
        for (const auto& e : kStrings)
            t.emplace(e.id, e.text);
        return t;
    }();
    return table;
}

} // namespace

QString LoadStringResource(int id)
{
    return QString::fromUtf8(LoadStringUtf8(id));
}

std::string LoadStringUtf8(int id)
{
    const auto& t = Table();
    auto it = t.find(id);
    return it == t.end() ? std::string() : std::string(it->second);
}
