#pragma once
// The Russian texts of the program, kept once and looked up by their string ids.
#include <QString>
#include <string>

// The text of string `id`; an empty text for an id the table does not hold.
QString LoadStringResource(int id);
// The same text as UTF-8 bytes, for code that works with std::string.
std::string LoadStringUtf8(int id);
