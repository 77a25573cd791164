// Model names and device numbers as the user sees them.
#include <gtest/gtest.h>

#include "link/device_models.h"

namespace {

// Checks the texts that turn a model code or device number into something readable. With true as
// second argument a known code gives the bare name, with false the kind followed by the name in
// quotes; an unknown code gives the same text either way.
TEST(DeviceModels, KnownCodesGiveNameOrKindAndName)
{
    const struct {
        BYTE code;
        const char* name;
        const char* kind;
    } table[] = {
        {100, "Pelican", "Стационарный сканер"},   {150, "Kestrel II", "Ручной сканер"},
        {151, "Kestrel HD", "Ручной сканер"},      {152, "Kestrel II+", "Ручной сканер"},
        {153, "Kestrel Lite", "Ручной сканер"},    {154, "Kestrel V", "Ручной сканер"},
        {155, "Kestrel Lite v2", "Ручной сканер"}, {156, "KestrelX L", "Ручной сканер"},
        {157, "KestrelX Vb", "Ручной сканер"},     {200, "Osprey", "Встраиваемый сканер"},
        {201, "Osprey+", "Встраиваемый сканер"},   {202, "Wren", "Встраиваемый сканер"},
        {203, "Osprey Transport", "Встраиваемый сканер"}, {204, "Osprey+ v2", "Встраиваемый сканер"},
        {205, "Heron", "Встраиваемый сканер"},
    };
    for (const auto& m : table) {
        EXPECT_EQ(GetDeviceModelName(m.code, true), m.name);
        EXPECT_EQ(GetDeviceModelName(m.code, false), std::string(m.kind) + " \"" + m.name + "\"");
    }
}

TEST(DeviceModels, CodesWithoutEntryGiveUnknownModel)
{
    // The neighbours of each known range, 100, 150 to 157 and 200 to 205, plus both ends of the
    // byte.
    for (int code : {0, 99, 101, 149, 158, 199, 206, 255}) {
        const std::string expected = "Неизвестная модель (" + std::to_string(code) + ")";
        EXPECT_EQ(GetDeviceModelName(static_cast<BYTE>(code), true), expected);
        EXPECT_EQ(GetDeviceModelName(static_cast<BYTE>(code), false), expected);
    }
}

TEST(DeviceModels, DeviceNumberIsUnsignedAndDashForNone)
{
    EXPECT_EQ(FormatDeviceNumber(0xFFFFFFFF), "-");
    EXPECT_EQ(FormatDeviceNumber(0), "0");
    // The highest value that still counts as a number; printed as signed it would come out as -2.
    EXPECT_EQ(FormatDeviceNumber(4294967294u), "4294967294");
}

} // namespace
