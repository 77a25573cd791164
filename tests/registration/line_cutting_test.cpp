// Cutting scanner text into lines, and the firmware check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/message_box.h"
#include "shell/wt_manager.h"
#include "support/message_recorder.h"

namespace {

TEST(ExtractLineTest, CopiesUpToTheTerminatorAndCountsItsPlace)
{
    struct Case {
        const char* name;
        std::string src;
        std::size_t len;
        int result;
        std::string copied;
    };
    const Case cases[] = {
        {"a line and its terminator", "1000RUB_1997_F_S,1234567(rest", 30, 25, "1000RUB_1997_F_S,1234567"},
        {"no terminator: the piece, counted one more", "100RUB_19", 9, 10, "100RUB_19"},
        {"len ends the copy before the terminator", "abcdef(", 3, 4, "abc"},
        {"a terminator first: nothing", "(abc(", 5, 0, ""},
        {"len 0", "abc(", 0, 0, ""},
        {"carriage return is no terminator by default", "ab\rcd(", 6, 6, "ab\rcd"},
    };
    for (const Case& c : cases) {
        char dst[64];
        std::memset(dst, 0x55, sizeof dst);
        std::string src = c.src;
        src += std::string(16, 'Z'); // bytes past len that must never be read into dst
        EXPECT_EQ(ExtractLine(src.data(), dst, c.len), c.result) << c.name;
        EXPECT_EQ(std::string(dst, c.copied.size()), c.copied) << c.name;
        // Nothing is appended: the byte after the copy is untouched.
        EXPECT_EQ(dst[c.copied.size()], 0x55) << c.name;
    }
    char dst[4] = {};
    EXPECT_EQ(ExtractLine(nullptr, dst, 3), 0);
    EXPECT_EQ(ExtractLine("abc", nullptr, 3), 0);
}

TEST(CheckFirmwareVersionTest, AcceptsFrom6_239AndNamesBothVersionsOtherwise)
{
    struct Case {
        std::uint16_t version;
        bool accepted;
        const char* found;
    };
    const Case cases[] = {
        {0x06EF, true, nullptr}, {0x0700, true, nullptr}, {0xFFFF, true, nullptr},
        {0x06EE, false, "6.238"}, {0x05FF, false, "5.255"}, {0x0000, false, "0.0"},
    };
    for (const Case& c : cases) {
        MessageRecorder messages;
        EXPECT_EQ(CheckFirmwareVersion(c.version), c.accepted) << c.version;
        if (c.accepted) {
            EXPECT_TRUE(messages.Messages().empty()) << c.version;
            continue;
        }
        ASSERT_EQ(messages.Messages().size(), 1u) << c.version;
        const MessageBoxRequest& m = messages.Messages()[0];
        EXPECT_EQ(m.text, std::string("Для корректной работы Леджербокса необходимо обновить прошивку сканера до версии "
                                      "6.239 (текущая версия ")
                      + c.found + "). ");
        EXPECT_EQ(m.caption, "Внимание");
        EXPECT_EQ(m.flags, unsigned {MB_ICONERROR});
    }
}

} // namespace
