// SIGTERM and SIGINT reach the UI thread as a callback from the event loop, and the previous
// handlers come back when the watch ends.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "core/waits.h"
#include "shell/signal_exit.h"

namespace {

volatile std::sig_atomic_t g_previousHandlerRan = 0;
extern "C" void PreviousHandler(int) { g_previousHandlerRan = 1; }

TEST(SignalExitTest, SignalsArriveThroughTheEventLoopAndHandlersAreRestored)
{
    struct sigaction mine = {}, saved[2] = {};
    mine.sa_handler = PreviousHandler;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(::sigaction(SIGTERM, &mine, &saved[0]), 0);
    ASSERT_EQ(::sigaction(SIGINT, &mine, &saved[1]), 0);
    {
        std::vector<int> received;
        CSignalExit watch([&](int signal) { received.push_back(signal); });
        ASSERT_TRUE(watch.IsActive());
        // A second watch at the same time is refused rather than stealing the first one's.
        CSignalExit second([](int) { ADD_FAILURE() << "the second watch heard a signal"; });
        EXPECT_FALSE(second.IsActive());

        ASSERT_EQ(::raise(SIGTERM), 0);
        // Nothing runs inside the handler itself: the callback waits for the loop.
        EXPECT_TRUE(received.empty());
        EXPECT_TRUE(PollUntil([&](bool*) { return !received.empty(); }, 5, 2000));
        EXPECT_EQ(received, std::vector<int> {SIGTERM});
        ASSERT_EQ(::raise(SIGINT), 0);
        EXPECT_TRUE(PollUntil([&](bool*) { return received.size() == 2; }, 5, 2000));
        EXPECT_EQ(received.back(), SIGINT);
        EXPECT_EQ(g_previousHandlerRan, 0);
    }
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(g_previousHandlerRan, 1);
    ::sigaction(SIGTERM, &saved[0], nullptr);
    ::sigaction(SIGINT, &saved[1], nullptr);
}

} // namespace
