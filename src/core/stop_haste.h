#pragma once
// The haste of a stop. Once the program is to stop (the registration is asked to stop, or the
// session ends it with SIGTERM), no wait for the scanner may hold the end: from that moment every
// wait of the port, a reply already awaited included, lasts at most kStopExchangeTimeoutMs, and
// once the scanner has let one such wait for a reply run out it counts as silent: later waits
// end at once. The plain pauses of the registration run end with the haste too.
#include <chrono>

// The longest a stop waits for one reply: a text piece takes 140 ms at 9600 baud.
constexpr int kStopExchangeTimeoutMs = 300;

// Starts the haste; later calls change nothing. Safe in a signal handler.
void HastenWaits();
// The waits take their full time again (a new registration run).
void EndHaste();
bool WaitsHastened();

// The deadline of a wait begun at `start` with its own `deadline`: unchanged without the haste;
// with it, no later than kStopExchangeTimeoutMs after the later of the start and the haste, and
// no later than now once the scanner has been silent since the haste.
std::chrono::steady_clock::time_point HastenedDeadline(std::chrono::steady_clock::time_point start,
                                                       std::chrono::steady_clock::time_point deadline);
// A wait for the scanner's reply ran out during the haste.
void NoteSilenceInHaste();

// Waits that expect silence, such as a speed search probing speeds the scanner does not answer
// at: within one, a wait that runs out tells nothing of the scanner, and in a haste all its waits
// share one stop exchange's time from its start. One at a time, on the UI thread.
class ProbingWaits {
public:
    ProbingWaits();
    ~ProbingWaits();
    ProbingWaits(const ProbingWaits&) = delete;
    ProbingWaits& operator=(const ProbingWaits&) = delete;
};

// Readable from the haste on, until EndHaste: polled beside a port, it ends a wait at once.
int HasteFd();

// A plain sleep (it dispatches nothing) that the haste ends.
void SleepUnlessHastened(unsigned ms);
