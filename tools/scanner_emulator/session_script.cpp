/*
 * Plays a scripted session against the emulated scanner. Script lines are parsed and checked into
 * steps up front, so a bad argument is reported before anything is played. The player then
 * performs the leading immediate steps on the caller's thread and the rest on a thread of its own.
 * Both share one position in the step list without a lock, so the opening steps must be finished
 * before Start. The player's mutex guards only the stop flag; calls into the scanner rely on its
 * own locking.
 */
#include "session_script.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

namespace emulator {

namespace {

constexpr int kAwaitPollMs = 20;
constexpr int kHighestScanResult = 3;

// Accepts a whole decimal number within low..high and leaves *value alone on failure. The empty
// string is refused first because strtol would read it as 0. A number too large for long comes
// back clamped, so the range test refuses it.
bool ParseInt(const std::string& text, int low, int high, int* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v < low || v > high)
        return false;
    *value = static_cast<int>(v);
    return true;
}

bool ReadFile(const std::string& path, Bytes* bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

// Keep this list in step with the branches of ParseStep: a name found only here would still fail
// there as unknown.
bool IsStepName(const std::string& name)
{
    for (const char* known : {"text", "result", "picture", "wait", "await", "say"})
        if (name == known)
            return true;
    return false;
}

bool ParseStep(const std::string& name, const std::string& argument, SessionStep* step, std::string* error)
{
    *step = SessionStep();
    step->text = argument;
    using Kind = SessionStep::Kind;
    if (name == "text") {
        step->kind = Kind::Text;
    } else if (name == "say") {
        step->kind = Kind::Say;
    } else if (name == "result") {
        step->kind = Kind::Result;
        if (!ParseInt(argument, 0, kHighestScanResult, &step->value)) {
            *error = "result wants a scan result from 0 to 3, not \"" + argument + "\"";
            return false;
        }
    } else if (name == "wait") {
        step->kind = Kind::Wait;
        if (!ParseInt(argument, 0, 24 * 3600 * 1000, &step->value)) {
            *error = "wait wants milliseconds, not \"" + argument + "\"";
            return false;
        }
    } else if (name == "await") {
        step->kind = Kind::Await;
        if (argument != "registration" && argument != "read" && argument != "capture") {
            *error = "await wants registration, read or capture, not \"" + argument + "\"";
            return false;
        }
    } else if (name == "picture") {
        step->kind = Kind::Picture;
        // "none" skips the file and leaves the picture empty. An empty file is refused, so a
        // mistyped path or blank file can't pass for "none".
        if (argument != "none" && (!ReadFile(argument, &step->picture) || step->picture.empty())) {
            *error = "cannot read a picture from \"" + argument + "\"";
            return false;
        }
    } else {
        *error = "unknown step \"" + name + "\"";
        return false;
    }
    return true;
}

// Steps are appended as they parse, so after a failure *steps still holds those from the lines
// before the bad one.
bool ReadScriptFile(const std::string& path, std::vector<SessionStep>* steps, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::string line;
    // Blank and comment lines are counted too, so the number in an error matches the line in an
    // editor.
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        // For "  wait  500" start is 2, nameEnd 6 and the argument begins at 8. Trailing blanks
        // stay in the argument, so "wait 500 " is refused.
        const std::size_t nameEnd = line.find_first_of(" \t", start);
        const std::string name = line.substr(start, nameEnd - start);
        std::string argument;
        if (nameEnd != std::string::npos) {
            const std::size_t argumentStart = line.find_first_not_of(" \t", nameEnd);
            if (argumentStart != std::string::npos)
                argument = line.substr(argumentStart);
        }
        SessionStep step;
        std::string why;
        if (!ParseStep(name, argument, &step, &why)) {
            *error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        steps->push_back(std::move(step));
    }
    return true;
}

SessionPlayer::SessionPlayer(ScannerEmulator& scanner, std::vector<SessionStep> steps, std::FILE* out)
    : m_scanner(scanner), m_steps(std::move(steps)), m_out(out)
{
}

SessionPlayer::~SessionPlayer()
{
    Stop();
}

// Stops at the first wait, await or say and leaves m_next there: with text, result, wait, text it
// performs two steps and the thread resumes at index 2.
void SessionPlayer::PlayOpeningSteps()
{
    using Kind = SessionStep::Kind;
    for (; m_next < m_steps.size(); ++m_next) {
        const Kind kind = m_steps[m_next].kind;
        if (kind == Kind::Wait || kind == Kind::Await || kind == Kind::Say)
            return;
        Perform(m_steps[m_next]);
    }
}

void SessionPlayer::Start()
{
    m_thread = std::thread([this] { Play(); });
}

void SessionPlayer::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // The lock is released before joining, since the thread needs it to see m_stop and leave.
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

// Returns true when the full time passed and false as soon as Stop is called.
bool SessionPlayer::Pause(int ms)
{
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
}

void SessionPlayer::Print(const std::string& line)
{
    std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
}

void SessionPlayer::Play()
{
    for (; m_next < m_steps.size(); ++m_next) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
        }
        Perform(m_steps[m_next]);
    }
}

void SessionPlayer::Perform(const SessionStep& step)
{
    using Kind = SessionStep::Kind;
    switch (step.kind) {
    case Kind::Text:
        m_scanner.QueueText(step.text);
        return;
    case Kind::Result:
        m_scanner.SetScanResult(static_cast<std::uint8_t>(step.value));
        return;
    case Kind::Picture:
        m_scanner.SetPicture(step.picture);
        return;
    case Kind::Say:
        Print(step.text);
        return;
    case Kind::Wait:
        Pause(step.value);
        return;
    case Kind::Await: {
        std::function<bool()> done;
        if (step.text == "registration") {
            done = [this] { return m_scanner.RegistrationModeOn(); };
        } else if (step.text == "read") {
            done = [this] { return m_scanner.PendingText() == 0; };
        } else {
            // Only captures after this point count: with 2 already seen, the wait ends at 3.
            const int captures = m_scanner.ImageCommandsSeen(kImageCommandCapture);
            done = [this, captures] { return m_scanner.ImageCommandsSeen(kImageCommandCapture) > captures; };
        }
        // The condition is tested before the limit, and giving up only prints a notice; the
        // session continues with the next step.
        for (int waited = 0; !done(); waited += kAwaitPollMs) {
            if (waited >= kAwaitLimitMs) {
                Print("scanner-emulator: gave up awaiting " + step.text + "; going on");
                return;
            }
            if (!Pause(kAwaitPollMs))
                return;
        }
        return;
    }
    }
}

} // namespace emulator
