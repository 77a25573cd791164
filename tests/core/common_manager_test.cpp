/*
 * Drives a manager through its states and checks which notifications it sends and which steps it
 * refuses. The test manager is attached to itself, so Start reaches its Run, which goes through
 * start, stop request and finish in one call. Switches decide whether starting, running and
 * finishing are allowed, and the recorded states and statuses show how far a cycle got.
 */
#include <gtest/gtest.h>

#include "core/common_manager.h"

namespace {

// Records notifications; Run performs the start step and, when asked, a stop from outside.
class TestManager : public CCommonManager {
public:
    bool Run() override
    {
        ++runs;
        // When the base refuses, the stop and finish steps below are skipped and the state stays
        // where the base left it.
        if (!CCommonManager::Run())
            return false;
        if (stopFromOutside)
            RequestStop();
        RequestStop();
        Finish();
        return true;
    }
    bool CanStart() override { return canStart; }
    bool CanRun() override { return canRun; }
    bool CanFinish() override { return canFinish; }
    void OnStateChanged() override { states.push_back(m_nState); }
    void OnStatusChanged() override { statuses.push_back(m_nStatus); }

    bool canStart = true, canRun = true, canFinish = true, stopFromOutside = false;
    int runs = 0;
    std::vector<int> states, statuses;
};

TEST(CommonManagerTest, NeverAttachedDoesNothing)
{
    TestManager m;
    m.Start();
    EXPECT_EQ(m.runs, 0);
    EXPECT_TRUE(m.states.empty());
    EXPECT_EQ(m.GetState(), Stopped);
}

TEST(CommonManagerTest, AttachNotifiesAlwaysAndFullCycleRuns)
{
    TestManager m;
    m.Attach(&m);
    // Attaching again changes no state or status, yet both are notified again.
    m.Attach(&m);
    EXPECT_EQ(m.states, (std::vector<int>{Stopped, Stopped}));
    EXPECT_EQ(m.statuses, (std::vector<int>{0, 0}));
    m.states.clear();
    m.Start();
    EXPECT_EQ(m.states, (std::vector<int>{Starting, Running, Stopping, Stopped}));
}

TEST(CommonManagerTest, RefusedFinishLeavesStoppingAndBlocksStart)
{
    TestManager m;
    m.Attach(&m);
    m.canFinish = false;
    m.Start();
    EXPECT_EQ(m.GetState(), Stopping);
    m.states.clear();
    m.Start();
    // Still 1: a start from Stopping does not reach Run.
    EXPECT_EQ(m.runs, 1);
    EXPECT_TRUE(m.states.empty());
}

TEST(CommonManagerTest, RefusedRunStaysStarting)
{
    TestManager m;
    m.Attach(&m);
    m.canRun = false;
    m.Start();
    EXPECT_EQ(m.GetState(), Starting);
    EXPECT_FALSE(m.RequestStop());
    m.Finish();
    EXPECT_EQ(m.GetState(), Starting);
}

TEST(CommonManagerTest, RequestStopOnlyWhileRunning)
{
    TestManager m;
    m.Attach(&m);
    EXPECT_FALSE(m.RequestStop());
    // Sets the state directly, without a run that would already have stopped again.
    m.SetState(Running);
    EXPECT_TRUE(m.RequestStop());
    EXPECT_EQ(m.GetState(), Stopping);
    EXPECT_FALSE(m.RequestStop());
}

TEST(CommonManagerTest, StatusNotifiesOnChangeOrWhenForced)
{
    TestManager m;
    m.Attach(&m);
    // Drops the status that Attach has just notified.
    m.statuses.clear();
    m.SetStatus(0, false);
    EXPECT_TRUE(m.statuses.empty());
    m.SetStatus(0, true);
    m.SetStatus(2, false);
    // Only the forced 0 and the change to 2 were notified.
    EXPECT_EQ(m.statuses, (std::vector<int>{0, 2}));
}

} // namespace
