#pragma once
// A scripted session for the standalone emulator: what the scanner reports, step by step,
// so that a person at a terminal (or scripts/demo) can play banknotes to the program.
//
// Steps, one per line of a script file or one per command-line option (--NAME ARGUMENT):
//   text TEXT        queue TEXT on the text stream as given (end a banknote with '(')
//   result N         the scan result from now on, 0 to 3 (3: a banknote under the scanner)
//   picture FILE     the picture the image interface serves from now on: the file's bytes
//                    as they are (a grey JPEG, or an 8-bit grey PNG, BMP or PGM); "none"
//                    serves no picture
//   wait MS          pause
//   await WHAT       until the program has done something, at most kAwaitLimitMs:
//                    "registration" (registration mode on), "read" (all queued text read),
//                    "capture" (one more picture asked for)
//   say TEXT         print TEXT on standard output
// In a file, blank lines and lines starting with '#' are skipped.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scanner_emulator.h"

namespace emulator {

inline constexpr int kAwaitLimitMs = 60000;

struct SessionStep {
    enum class Kind { Text, Result, Picture, Wait, Await, Say };
    Kind kind = Kind::Say;
    std::string text; // text, say, await: what; picture: the file's name
    int value = 0;    // result, wait
    Bytes picture;    // picture: the file's bytes (empty for "none")
};

// True when `name` names a step. Parses one step; false with *error naming what is wrong.
bool IsStepName(const std::string& name);
bool ParseStep(const std::string& name, const std::string& argument, SessionStep* step, std::string* error);
// Appends the steps of a script file; false with *error ("FILE:LINE: ...").
bool ReadScriptFile(const std::string& path, std::vector<SessionStep>* steps, std::string* error);

// Plays the steps on a thread of its own; Stop() ends a wait or await at once.
class SessionPlayer {
public:
    SessionPlayer(ScannerEmulator& scanner, std::vector<SessionStep> steps, std::FILE* out);
    ~SessionPlayer();
    SessionPlayer(const SessionPlayer&) = delete;
    SessionPlayer& operator=(const SessionPlayer&) = delete;

    // Sets the scanner up with the steps before the first wait, await or say, so that its
    // port can be announced in that state; Start plays the rest.
    void PlayOpeningSteps();
    void Start();
    void Stop();

private:
    void Play();
    void Perform(const SessionStep& step);
    // Sleeps up to ms; false when stopped.
    bool Pause(int ms);
    void Print(const std::string& line);

    ScannerEmulator& m_scanner;
    std::vector<SessionStep> m_steps;
    std::size_t m_next = 0; // the step to play next
    std::FILE* m_out;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
};

} // namespace emulator
