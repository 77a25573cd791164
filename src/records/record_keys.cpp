#include "records/record_keys.h"

#include <cctype>
#include <filesystem>
#include <string_view>
#include <vector>

#include <QString>

#include "core/app_paths.h"
#include "core/message_box.h"
#include "records/banknote_record.h"
#include "records/record_signature.h"
#include "resources/string_table.h"

namespace fs = std::filesystem;

namespace {

constexpr int kStrCaptionAttention = 21031;
constexpr int kStrPrivateKeyMissing = 21302;
constexpr int kStrPublicKeyMissing = 21303;
constexpr int kStrNoFile = 21304;
constexpr int kStrUnreadable = 21305;
constexpr int kStrWrongKey = 21306;
constexpr int kStrMakePair = 21312;
constexpr int kStrMakePublicKey = 21313;
constexpr int kStrMoveKeyAside = 21314;
constexpr int kStrKeysNotAPair = 21315;

// A path as the shell reads it back: quoted only when it holds more than plain path characters.
std::string Quoted(const std::string& text)
{
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("/._-+").find(c) == std::string_view::npos)
            return '"' + text + '"';
    return text;
}

// The key maker writes where the program looks first and never over a key (records signed with
// it may need it): an unusable key there must be moved aside first, and with the private key
// its public key too, since the maker makes no pair beside a public key.
QString MakeKeysAdvice(bool isPrivate)
{
    const QString command = QString::fromStdString(MakeKeysCommand());
    const auto firstPlace = [](const char* name) {
        const std::vector<fs::path> places = ConfigFileCandidates(name);
        return places.empty() ? fs::path() : places.front();
    };
    std::error_code ec;
    const fs::path own = firstPlace(isPrivate ? kRecordPrivateKeyFileName : kRecordPublicKeyFileName);
    if (own.empty() || !fs::exists(own, ec))
        return LoadStringResource(isPrivate ? kStrMakePair : kStrMakePublicKey).arg(command);
    std::string inTheWay = own.string();
    const fs::path publicKey = firstPlace(kRecordPublicKeyFileName);
    if (isPrivate && fs::exists(publicKey, ec))
        inTheWay += '\n' + publicKey.string();
    return LoadStringResource(kStrMoveKeyAside).arg(QString::fromStdString(inTheWay), command);
}

bool EnsureKey(bool isPrivate)
{
    if (GetRecordKeyState(isPrivate) == kCryptoOk)
        return true;
    std::string report;
    if (LoadRecordKeyFromFiles(isPrivate, &report))
        return true;
    const QString text = LoadStringResource(isPrivate ? kStrPrivateKeyMissing : kStrPublicKeyMissing)
                             .arg(QString::fromStdString(report), MakeKeysAdvice(isPrivate));
    ShowMessageBox(text.toStdString(), MB_OK | MB_ICONERROR, LoadStringUtf8(kStrCaptionAttention));
    return false;
}

// The first place that holds a usable key, which is then kept; empty when none does, and
// *report (when given) lists every place with why it was not used.
fs::path LoadFirstUsableKey(bool isPrivate, std::string* report)
{
    const std::vector<fs::path> places =
        ConfigFileCandidates(isPrivate ? kRecordPrivateKeyFileName : kRecordPublicKeyFileName);
    std::string lines;
    for (const fs::path& place : places) {
        const int rc = isPrivate ? LoadRecordPrivateKeyFile(place) : LoadRecordPublicKeyFile(place);
        if (rc == kCryptoOk)
            return place;
        std::error_code ec;
        const int why = rc != kCryptoBufferFailed ? kStrWrongKey : fs::exists(place, ec) ? kStrUnreadable : kStrNoFile;
        lines += (lines.empty() ? "" : "\n") + place.string() + " — " + LoadStringUtf8(why);
    }
    if (report)
        *report = lines;
    return {};
}

// False when the kept public key rejects what the kept private key signs.
bool KeptKeysArePair()
{
    static constexpr char kDatum[] = "ledgerbox key pair";
    unsigned char signature[kMaxSignatureBytes];
    unsigned int length = 0;
    if (SignRecordData(kDatum, sizeof kDatum - 1, signature, sizeof signature, &length) != kCryptoOk)
        return true; // nothing to compare: a key that cannot sign is told by Start
    return VerifyRecordData(kDatum, sizeof kDatum - 1, signature, length) == kCryptoOk;
}

} // namespace

bool LoadRecordKeyFromFiles(bool isPrivate, std::string* report)
{
    return !LoadFirstUsableKey(isPrivate, report).empty();
}

void LoadRecordKeys()
{
    const fs::path privateKey = LoadFirstUsableKey(true, nullptr);
    const fs::path publicKey = LoadFirstUsableKey(false, nullptr);
    if (privateKey.empty() || publicKey.empty() || KeptKeysArePair())
        return;
    ShowMessageBox(LoadStringResource(kStrKeysNotAPair)
                       .arg(QString::fromStdString(privateKey.string()), QString::fromStdString(publicKey.string()))
                       .toStdString(),
                   MB_OK | MB_ICONWARNING, LoadStringUtf8(kStrCaptionAttention));
}

bool EnsureRecordSigningKey()
{
    return EnsureKey(true);
}

bool EnsureRecordVerifyingKey()
{
    return EnsureKey(false);
}

std::string MakeKeysCommand()
{
    const AppPaths& paths = GetAppPaths();
    std::error_code ec;
    const fs::path beside = paths.programDir / kMakeKeysToolName;
    std::string command = fs::exists(beside, ec) ? Quoted(beside.string()) : std::string(kMakeKeysToolName);
    // The tool writes to the user's folder unless told otherwise; a portable program keeps its
    // keys beside itself.
    if (paths.layout == FileLayout::Portable)
        command += ' ' + Quoted(paths.programDir.string());
    return command;
}
