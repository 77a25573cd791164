/*
 * Cuts waits short once a stop is wanted. The first HastenWaits records the moment and makes an
 * eventfd readable; deadlines are computed from that moment, and sleepers polling the descriptor
 * wake. EndHaste clears the moment, the silence flag and the descriptor for the next run.
 */
#include "core/stop_haste.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

// Made before main, so that a signal handler never has to make it.
const int g_hasteFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
// The haste's moment in steady-clock nanoseconds; 0 without haste.
std::atomic<std::int64_t> g_hasteSince {0};
std::atomic<bool> g_silentInHaste {false};
// An atomic built on a lock could deadlock when a signal handler interrupts the lock's holder.
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
// The start of the probing waits under way (UI thread only).
std::optional<Clock::time_point> g_probingSince;

// steady_clock is CLOCK_MONOTONIC on Linux; clock_gettime is safe in a signal handler.
std::int64_t MonotonicNs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

void HastenWaits()
{
    // The interrupted code may still have to read errno, which the calls below can change.
    const int savedErrno = errno;
    std::int64_t none = 0;
    // Only the change from 0 succeeds, so repeated requests do not push the deadlines back. The
    // moment is set before the write, so a woken sleeper finds it.
    if (g_hasteSince.compare_exchange_strong(none, MonotonicNs()) && g_hasteFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_hasteFd, &one, sizeof one);
    }
    errno = savedErrno;
}

void EndHaste()
{
    g_hasteSince = 0;
    g_silentInHaste = false;
    std::uint64_t count = 0;
    // Reading resets the counter, which ends the readability; without haste the non-blocking read
    // returns at once.
    if (g_hasteFd >= 0)
        [[maybe_unused]] const ssize_t n = ::read(g_hasteFd, &count, sizeof count);
}

bool WaitsHastened() { return g_hasteSince.load() != 0; }

Clock::time_point HastenedDeadline(Clock::time_point start, Clock::time_point deadline)
{
    const std::int64_t since = g_hasteSince.load();
    if (since == 0)
        return deadline;
    if (g_silentInHaste)
        return std::min(deadline, Clock::now());
    const Clock::time_point haste {std::chrono::nanoseconds(since)};
    if (g_probingSince)
        start = std::min(start, *g_probingSince);
    // With haste at 1000 ms, a wait begun at 800 ends by 1300 and one begun at 1200 by 1500; if
    // probing began at 900, both end by 1300.
    return std::min(deadline, std::max(start, haste) + std::chrono::milliseconds(kStopExchangeTimeoutMs));
}

void NoteSilenceInHaste()
{
    if (WaitsHastened() && !g_probingSince)
        g_silentInHaste = true;
}

// A nested object would restart the shared time and, when destroyed, end the outer one's probing.
ProbingWaits::ProbingWaits() { g_probingSince = Clock::now(); }

ProbingWaits::~ProbingWaits() { g_probingSince.reset(); }

int HasteFd() { return g_hasteFd; }

void SleepUnlessHastened(unsigned ms)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (Clock::time_point now = Clock::now(); now < end && !WaitsHastened(); now = Clock::now()) {
        pollfd watch {g_hasteFd, POLLIN, 0};
        // Rounded up, since a remainder below 1 ms would otherwise give a zero time-out and a busy
        // loop.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        ::poll(&watch, g_hasteFd >= 0 ? 1 : 0, static_cast<int>(left));
    }
}
