/*
 * Checks the polling wait, the stop request and the reporting of exceptions. The wait cases count
 * predicate calls and measure elapsed ticks. The stop cases post stops and watch whether they come
 * out as stop_exception from a wait or a pump. The reporting cases throw, call the reporter inside
 * the handler and compare what MessageRecorder caught.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include "core/exceptions.h"
#include "core/message_box.h"
#include "core/waits.h"
#include "support/message_recorder.h"

namespace {

TEST(PollUntilTest, TrueConditionIsTestedOnlyAfterTheInterval)
{
    int calls = 0;
    const auto t0 = TickCountMs();
    EXPECT_TRUE(PollUntil([&](bool*) { ++calls; return true; }, 30, 1000));
    // A test made before the first interval would return true at about 0 ms, so 30 ms or more
    // shows the interval came first.
    EXPECT_GE(TickCountMs() - t0, 30u);
    EXPECT_EQ(calls, 1);
}

TEST(PollUntilTest, ZeroTimeOutReturnsAtOnceWithoutTesting)
{
    int calls = 0;
    // The predicate would say true at once, so the false result shows that an expired time-out
    // wins over a test.
    EXPECT_FALSE(PollUntil([&](bool*) { ++calls; return true; }, 0, 0));
    EXPECT_EQ(calls, 0);
}

TEST(PollUntilTest, NoPredicateWaitsTheTimeOutWhileDispatching)
{
    // Due at once: whatever the machine is doing, the wait's first dispatch runs it.
    int fired = 0;
    QTimer::singleShot(0, [&] { ++fired; });
    const auto t0 = TickCountMs();
    EXPECT_FALSE(PollUntil(static_cast<PollPredicate>(nullptr), nullptr, 50, 50));
    const auto elapsed = TickCountMs() - t0;
    EXPECT_GE(elapsed, 50u);
    EXPECT_LT(elapsed, 500u);
    EXPECT_EQ(fired, 1);
}

TEST(PollUntilTest, AbortEndsTheWaitAtOnce)
{
    const auto t0 = TickCountMs();
    EXPECT_FALSE(PollUntil([](bool* abort) { *abort = true; return false; }, 5, 5000));
    // The limit lies far below the 5000 ms time-out, so running out of time cannot explain the
    // false result.
    EXPECT_LT(TickCountMs() - t0, 1000u);
}

TEST(PollUntilTest, IntervalZeroTestsEveryTurn)
{
    int calls = 0;
    EXPECT_TRUE(PollUntil([&](bool*) { return ++calls == 100; }, 0, 5000));
    EXPECT_EQ(calls, 100);
}

TEST(StopRequestTest, StopDuringWaitThrowsAfterEarlierEvents)
{
    std::vector<int> order;
    QTimer::singleShot(5, [&] {
        // Queued ahead of the stop, so this call has to run before the exception leaves the wait.
        QMetaObject::invokeMethod(qApp, [&] { order.push_back(1); }, Qt::QueuedConnection);
        PostStopMessage(0);
    });
    EXPECT_THROW(PollUntil(static_cast<PollPredicate>(nullptr), nullptr, 10, 5000), stop_exception);
    EXPECT_EQ(order, std::vector<int>{1});
}

TEST(StopRequestTest, SecondStopStaysQueuedForTheNextPump)
{
    PostStopMessage(0);
    PostStopMessage(0);
    // One pump takes one stop off the queue: two posted, two throws, and the third pump finds
    // nothing.
    EXPECT_THROW(PumpPendingMessages(), stop_exception);
    EXPECT_THROW(PumpPendingMessages(), stop_exception);
    EXPECT_NO_THROW(PumpPendingMessages());
}

TEST(StopRequestTest, StopReachingTheEventLoopIsDropped)
{
    PostStopMessage(0);
    QCoreApplication::processEvents(); // the ordinary loop, not a pump
    EXPECT_NO_THROW(PumpPendingMessages());
}

TEST(ReportCurrentExceptionTest, ShowsWhatEachKindSays)
{
    struct Case {
        std::function<void()> raise;
        std::vector<std::string> shown;
    };
    // A stop shows nothing, an exception with a text shows that text, and a thrown int gets the
    // general message.
    const std::vector<Case> cases = {
        {[] { throw stop_exception(0); }, {}},
        {[] { throw test_exception("(-1) Нет связи"); }, {"(-1) Нет связи"}},
        {[] { throw std::runtime_error("plain"); }, {"plain"}},
        {[] { throw 5; }, {"Неизвестное исключение"}},
    };
    for (const auto& c : cases) {
        MessageRecorder rec;
        try {
            c.raise();
        } catch (...) {
            ReportCurrentException();
        }
        EXPECT_EQ(rec.Texts(), c.shown);
        for (const auto& m : rec.Messages())
            EXPECT_EQ(m.flags & MB_ICONMASK, MB_ICONERROR);
    }
}

TEST(ReportCurrentExceptionTest, SwallowShowsNothing)
{
    MessageRecorder rec;
    try {
        throw test_exception("x");
    } catch (...) {
        SwallowCurrentException();
    }
    EXPECT_TRUE(rec.Messages().empty());
}

} // namespace
