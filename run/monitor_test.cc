/*
 * Tests the monitor through its public calls. Each test arms a step or starts a job, then polls
 * with Eventually until the monitor thread has acted, since that thread acts only on its own tick
 * of about 100 ms. The monitor's state is one object shared by the whole process, so every test
 * that arms a step settles it before it ends, and every job stops when it is stopped or destroyed.
 */
#include "run/monitor.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace meterupgrade {
namespace {

using std::chrono::milliseconds;

// Waits, at most a generous while, until `done` holds; the monitor acts on
// its own tick, so a test waits for what it does, not for a set time.
template <typename Condition>
bool Eventually(Condition done) {
    // At most 200 polls of 25 ms, about five seconds; the check after the loop reports a condition
    // that came true during the last sleep.
    for (int i = 0; i < 200 && !done(); ++i) {
        std::this_thread::sleep_for(milliseconds(25));
    }
    return done();
}

struct Cuts {
    std::vector<StepOutcome> outcomes;
    // Returning true tells the monitor the step is cut, so it never calls this cut again for the
    // same step.
    StepCut Record() {
        return [this](StepOutcome outcome, double) {
            outcomes.push_back(outcome);
            return true;
        };
    }
    size_t Count() {
        // Taken because the monitor thread appends to outcomes while it holds this same lock.
        auto lock = MonitorLock();
        return outcomes.size();
    }
};

TEST(Monitor, AStepWithoutAnAnswerIsCutOnceAndSettlesAsCut) {
    Cuts cuts;
    ArmStep(milliseconds(50), nullptr, cuts.Record());
    ASSERT_TRUE(Eventually([&] { return cuts.Count() > 0; }));
    // Waits three more ticks after the first cut: the list must still hold a single NoAnswer, so
    // the cut ran only once.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(SettleStep(), StepOutcome::NoAnswer);
    EXPECT_EQ(cuts.outcomes, std::vector<StepOutcome>{StepOutcome::NoAnswer});
}

TEST(Monitor, ALimitPassingAfterTheStepSettledCutsNothing) {
    Cuts cuts;
    ArmStep(milliseconds(50), nullptr, cuts.Record());
    // Settled at once, so the 50 ms deadline passes only after the step is disarmed.
    EXPECT_EQ(SettleStep(), StepOutcome::InTime);
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(cuts.Count(), 0u);
}

TEST(Monitor, ProgressUnderTheFloorIsStalledAndNoProgressIsIdle) {
    // A byte a tick against a floor of 1000 bytes a second over 300 ms.
    std::atomic<long long> bytes{0};
    Cuts trickle;
    ArmStep(milliseconds(10000), nullptr, trickle.Record());
    // The probe gains 1 byte a tick, about 10 a second. Once the samples span 300 ms, the gain of
    // about 3 bytes is below 1000 × 0.3 = 300, so the step is cut as Stalled. It moves every tick,
    // so the 10 s idle limit never passes.
    AwaitProgress([&] { return ++bytes; }, milliseconds(10000), StepOutcome::NoProgress, milliseconds(300),
                  1000);
    ASSERT_TRUE(Eventually([&] { return trickle.Count() > 0; }));
    EXPECT_EQ(SettleStep(), StepOutcome::Stalled);

    Cuts idle;
    ArmStep(milliseconds(10000), nullptr, idle.Record());
    // The probe always returns 7, so the last move stays at the arming. After 200 ms the idle
    // limit cuts with the outcome given, here NoAnswer and not NoProgress.
    AwaitProgress([] { return 7LL; }, milliseconds(200), StepOutcome::NoAnswer, milliseconds(10000), 1000);
    ASSERT_TRUE(Eventually([&] { return idle.Count() > 0; }));
    EXPECT_EQ(SettleStep(), StepOutcome::NoAnswer);
}

TEST(Monitor, ProgressAboveTheFloorKeepsTheStep) {
    std::atomic<long long> bytes{0};
    std::atomic<int> probes{0};
    Cuts cuts;
    ArmStep(milliseconds(10000), nullptr, cuts.Record());
    AwaitProgress(
        [&] {
            ++probes;
            // Each tick adds 1000 bytes, well above 1000 × 0.2 = 200 per window, and it moves on
            // every tick, so the 200 ms idle limit never passes.
            return bytes += 1000;
        },
        milliseconds(200), StepOutcome::NoProgress, milliseconds(200), 1000);
    ASSERT_TRUE(Eventually([&] { return probes > 8; }));
    EXPECT_EQ(SettleStep(), StepOutcome::InTime);
    EXPECT_EQ(cuts.Count(), 0u);
}

TEST(Monitor, AJobRunsAtOnceAndNeverAfterItIsDestroyed) {
    std::atomic<int> ticks{0};
    {
        MonitorJob job;
        // The job's first due time is the moment of Start, so it ticks at once; the empty output
        // queues nothing.
        job.Start(milliseconds(20), [&]() -> MonitorOutput {
            ++ticks;
            return nullptr;
        });
        ASSERT_TRUE(Eventually([&] { return ticks >= 2; }));
    }
    // The destructor's Stop has removed the job, so the count must not move.
    const int seen = ticks;
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(ticks, seen);
}

TEST(Monitor, TheThreadBlocksTheSignalsMeantForTheMainThreadAndTakesResizes) {
    std::atomic<bool> checked{false};
    std::atomic<bool> blocked{false};
    MonitorJob job;
    job.Start(milliseconds(1000), [&]() -> MonitorOutput {
        sigset_t mask;
        // Ticks run on the monitor thread, so this reads that thread's signal mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        blocked = sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) && sigismember(&mask, SIGHUP) &&
                  sigismember(&mask, SIGQUIT) && !sigismember(&mask, SIGWINCH);
        checked = true;
        return nullptr;
    });
    ASSERT_TRUE(Eventually([&] { return checked.load(); }));
    EXPECT_TRUE(blocked);
}

TEST(Monitor, AnOutputThatBlocksKeepsNoLimitFromCuttingItsStep) {
    // A job's output stands for a write to a standard error nobody reads.
    std::mutex blocked;
    // Held by the test, so the output action blocks the output thread until the unlock below.
    blocked.lock();
    MonitorJob job;
    job.Start(milliseconds(1000),
              [&]() -> MonitorOutput { return [&] { std::lock_guard<std::mutex> wait(blocked); }; });
    Cuts cuts;
    ArmStep(milliseconds(100), nullptr, cuts.Record());
    EXPECT_TRUE(Eventually([&] { return cuts.Count() > 0; }));
    EXPECT_EQ(SettleStep(), StepOutcome::NoAnswer);
    // The job is stopped first, then the output is released, so DrainMonitorOutput can return.
    job.Stop();
    blocked.unlock();
    DrainMonitorOutput();
}

TEST(Monitor, ACutThatFindsItsAnswerComeLeavesTheStepAndIsAskedAgain) {
    std::atomic<int> asked{0};
    // Returning false leaves the step uncut, so the monitor calls the cut again on later ticks and
    // the step settles InTime.
    ArmStep(milliseconds(50), nullptr, [&](StepOutcome, double) {
        ++asked;
        return false;
    });
    ASSERT_TRUE(Eventually([&] { return asked >= 3; }));
    EXPECT_EQ(SettleStep(), StepOutcome::InTime);
}

TEST(Monitor, AJobStoppedWithALastPassShowsWhatCameSinceItsLastTick) {
    std::atomic<int> events{0};
    std::atomic<int> shown{0};
    int seen = 0;
    MonitorJob job;
    // The long period leaves only the tick at Start, which sees no events, and the last pass at
    // Stop.
    job.Start(milliseconds(100000), [&]() -> MonitorOutput {
        const int fresh = events - seen;
        seen = events;
        return [&shown, fresh] { shown += fresh; };
    });
    ++events;
    // The last pass runs the tick on this thread, counts the one new event and queues its output;
    // the drain waits until that output has run.
    job.Stop(true);
    DrainMonitorOutput();
    EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace meterupgrade
