/*
 * Looks up a model code in a fixed table of string resource ids and joins the loaded name and kind
 * into the text for the user; a code outside the table gets a fallback text with its number.
 * Device numbers are turned into text separately.
 */
#include "link/device_models.h"


#include "resources/string_table.h"

namespace {

constexpr int kUnknownModelText = 309;

struct DeviceModel {
    BYTE code;
    int nameText;
    int kindText;
};

constexpr int kStationary = 300;
constexpr int kHandHeld = 301;
constexpr int kBuiltIn = 302;

constexpr DeviceModel kModels[] = {
    {100, 310, kStationary},
    {150, 311, kHandHeld},
    {151, 313, kHandHeld},
    {152, 314, kHandHeld},
    {153, 317, kHandHeld},
    {154, 320, kHandHeld},
    {155, 321, kHandHeld},
    {156, 323, kHandHeld},
    {157, 324, kHandHeld},
    {200, 312, kBuiltIn},
    {201, 315, kBuiltIn},
    {202, 319, kBuiltIn},
    {203, 316, kBuiltIn},
    {204, 318, kBuiltIn},
    {205, 325, kBuiltIn},
};

} // namespace

std::string GetDeviceModelName(BYTE modelCode, bool nameOnly)
{
    for (const DeviceModel& model : kModels) {
        if (model.code != modelCode)
            continue;
        const std::string name = LoadStringUtf8(model.nameText);
        const std::string kind = LoadStringUtf8(model.kindText);
        // A known code with either text missing leaves the loop and gets the fallback text too, so
        // no half-made name is shown.
        if (name.empty() || kind.empty())
            break;
        return nameOnly ? name : kind + " \"" + name + "\"";
    }
    return LoadStringUtf8(kUnknownModelText) + " (" + std::to_string(modelCode) + ")";
}

std::string FormatDeviceNumber(std::uint32_t number)
{
    if (number == kNoDeviceNumber)
        return "-";
    return std::to_string(number);
}
