#include "run/monitor.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

namespace meterupgrade {

namespace {

using Clock = std::chrono::steady_clock;

// How often the monitor looks at the clock and for an interruption: a limit
// or an interruption is acted on within this.
constexpr std::chrono::milliseconds kTick(100);

struct Job {
    int id;
    std::chrono::milliseconds period;
    Clock::time_point next;
    MonitorJob::Tick tick;
};

// A probe's reading.
struct Sample {
    Clock::time_point when;
    long long bytes;
};

struct Monitor {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread *thread = nullptr;
    std::thread::id threadId;
    bool stopping = false;

    // The step: armed by the main thread, cut by the monitor thread.
    bool armed = false;
    bool cut = false;
    StepOutcome outcome = StepOutcome::InTime;
    InterruptedPredicate interrupted;
    StepCut cutStep;
    // Waiting for an answer: its deadline.
    Clock::time_point deadline;
    std::chrono::milliseconds limit{0};
    // Waiting for progress: the probe, its last move and the window's
    // samples, oldest first.
    ProgressProbe probe;
    std::chrono::milliseconds idleLimit{0};
    StepOutcome idleOutcome = StepOutcome::NoProgress;
    std::chrono::milliseconds window{0};
    double floor = 0;
    Sample lastMove{};
    std::deque<Sample> samples;

    std::vector<Job> jobs;
    int lastJobId = 0;

    // The output thread and its queue; `showing` while it runs an action.
    std::thread *output = nullptr;
    std::thread::id outputId;
    std::condition_variable outputWake;
    std::condition_variable outputDone;
    std::deque<MonitorOutput> outputs;
    bool showing = false;
};

// Allocated once and never freed: the threads may still be running while the
// process ends.
Monitor &State() {
    static Monitor *monitor = new Monitor;
    return *monitor;
}

double Seconds(std::chrono::milliseconds limit) {
    return static_cast<double>(limit.count()) / 1000.0;
}

void Cut(Monitor &m, StepOutcome outcome, double seconds) {
    if (m.cutStep && !m.cutStep(outcome, seconds)) {
        return;
    }
    m.cut = true;
    m.outcome = outcome;
}

// Measures the probe, then cuts the step when it stayed put too long or
// moved too little over the last whole window.
void CheckProgress(Monitor &m, Clock::time_point now) {
    const long long bytes = m.probe();
    if (bytes != m.lastMove.bytes) {
        m.lastMove = {now, bytes};
    }
    m.samples.push_back({now, bytes});
    while (m.samples.size() > 1 && m.samples[1].when <= now - m.window) {
        m.samples.pop_front();
    }
    if (now - m.lastMove.when >= m.idleLimit) {
        Cut(m, m.idleOutcome, Seconds(m.idleLimit));
        return;
    }
    const Sample &first = m.samples.front();
    if (m.floor > 0 && now - first.when >= m.window &&
        static_cast<double>(bytes - first.bytes) < m.floor * Seconds(m.window)) {
        Cut(m, StepOutcome::Stalled, Seconds(m.window));
    }
}

void CheckStep(Monitor &m, Clock::time_point now) {
    if (!m.armed || m.cut) {
        return;
    }
    if (m.interrupted && m.interrupted()) {
        Cut(m, StepOutcome::Interrupted, 0);
    } else if (m.probe) {
        CheckProgress(m, now);
    } else if (now >= m.deadline) {
        Cut(m, StepOutcome::NoAnswer, Seconds(m.limit));
    }
}

void Queue(Monitor &m, MonitorOutput output) {
    if (output) {
        m.outputs.push_back(std::move(output));
        m.outputWake.notify_all();
    }
}

// Runs every job that is due, each once; a tick may stop any job.
void RunJobs(Monitor &m, Clock::time_point now) {
    std::vector<int> due;
    for (const Job &job : m.jobs) {
        if (job.next <= now) {
            due.push_back(job.id);
        }
    }
    for (int id : due) {
        for (Job &job : m.jobs) {
            if (job.id == id) {
                job.next = now + job.period;
                MonitorJob::Tick tick = job.tick;
                Queue(m, tick());
                break;
            }
        }
    }
}

void Watch() {
    Monitor &m = State();
    std::unique_lock<std::mutex> lock(m.mutex);
    while (!m.stopping) {
        const Clock::time_point now = Clock::now();
        CheckStep(m, now);
        RunJobs(m, now);
        Clock::time_point next = Clock::now() + kTick;
        for (const Job &job : m.jobs) {
            next = std::min(next, job.next);
        }
        m.wake.wait_until(lock, next);
    }
}

// Runs the queued output actions, without the lock, until stopped with an
// empty queue.
void Show() {
    Monitor &m = State();
    std::unique_lock<std::mutex> lock(m.mutex);
    for (;;) {
        m.outputWake.wait(lock, [&] { return !m.outputs.empty() || m.stopping; });
        if (m.outputs.empty()) {
            return;
        }
        MonitorOutput output = std::move(m.outputs.front());
        m.outputs.pop_front();
        m.showing = true;
        lock.unlock();
        output();
        lock.lock();
        m.showing = false;
        m.outputDone.notify_all();
    }
}

// Starts `body` on a thread of its own with `blocked` as its signal mask.
std::thread *StartWithMask(void (*body)(), const sigset_t &blocked) {
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &blocked, &previous);
    std::thread *thread = new std::thread(body);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

// Starts the threads: the monitor thread with the interrupting signals
// blocked (so the kernel delivers them to the main thread) and SIGWINCH open
// (so it is delivered here and not to the main thread, which blocks it); the
// output thread with every signal blocked. Called with the lock held.
void StartThreads(Monitor &m) {
    if (m.thread != nullptr) {
        return;
    }
    m.stopping = false;
    sigset_t interrupting;
    sigemptyset(&interrupting);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&interrupting, number);
    }
    m.thread = StartWithMask(Watch, interrupting);
    m.threadId = m.thread->get_id();
    sigset_t all;
    sigfillset(&all);
    m.output = StartWithMask(Show, all);
    m.outputId = m.output->get_id();
}

}  // namespace

std::unique_lock<std::mutex> MonitorLock() {
    Monitor &m = State();
    if (std::this_thread::get_id() == m.threadId) {
        return std::unique_lock<std::mutex>(m.mutex, std::defer_lock);
    }
    return std::unique_lock<std::mutex>(m.mutex);
}

void ArmStep(std::chrono::milliseconds limit, InterruptedPredicate interrupted, StepCut cut) {
    Monitor &m = State();
    auto lock = MonitorLock();
    StartThreads(m);
    m.armed = true;
    m.cut = false;
    m.outcome = StepOutcome::InTime;
    m.interrupted = std::move(interrupted);
    m.cutStep = std::move(cut);
    m.probe = nullptr;
    m.samples.clear();
    m.limit = limit;
    m.deadline = Clock::now() + limit;
}

void AwaitAnswer(std::chrono::milliseconds limit) {
    Monitor &m = State();
    auto lock = MonitorLock();
    m.probe = nullptr;
    m.samples.clear();
    m.limit = limit;
    m.deadline = Clock::now() + limit;
}

void AwaitProgress(ProgressProbe probe, std::chrono::milliseconds idleLimit, StepOutcome idleOutcome,
                   std::chrono::milliseconds window, double floorBytesPerSecond) {
    Monitor &m = State();
    auto lock = MonitorLock();
    const Clock::time_point now = Clock::now();
    m.probe = std::move(probe);
    m.idleLimit = idleLimit;
    m.idleOutcome = idleOutcome;
    m.window = window;
    m.floor = floorBytesPerSecond;
    m.lastMove = {now, m.probe()};
    if (m.samples.empty()) {
        m.samples.push_back(m.lastMove);
    }
}

StepOutcome SettleStep() {
    Monitor &m = State();
    auto lock = MonitorLock();
    m.armed = false;
    m.probe = nullptr;
    m.cutStep = nullptr;
    m.interrupted = nullptr;
    m.samples.clear();
    return m.cut ? m.outcome : StepOutcome::InTime;
}

void MonitorJob::Start(std::chrono::milliseconds period, Tick tick) {
    if (Running()) {
        return;
    }
    Monitor &m = State();
    {
        auto lock = MonitorLock();
        StartThreads(m);
        id_ = ++m.lastJobId;
        m.jobs.push_back({id_, period, Clock::now(), std::move(tick)});
    }
    m.wake.notify_all();
}

void MonitorJob::Stop(bool lastPass) {
    if (!Running()) {
        return;
    }
    Monitor &m = State();
    auto lock = MonitorLock();
    for (auto job = m.jobs.begin(); job != m.jobs.end(); ++job) {
        if (job->id == id_) {
            if (lastPass) {
                Queue(m, job->tick());
            }
            m.jobs.erase(job);
            break;
        }
    }
    id_ = 0;
}

void DrainMonitorOutput() {
    Monitor &m = State();
    if (std::this_thread::get_id() == m.outputId) {
        return;
    }
    auto lock = MonitorLock();
    m.outputDone.wait(lock, [&] { return m.outputs.empty() && !m.showing; });
}

void StopMonitor() {
    Monitor &m = State();
    std::thread *thread;
    std::thread *output;
    {
        auto lock = MonitorLock();
        thread = m.thread;
        output = m.output;
        m.thread = nullptr;
        m.output = nullptr;
        m.stopping = true;
        m.armed = false;
    }
    if (thread != nullptr) {
        m.wake.notify_all();
        m.outputWake.notify_all();
        thread->join();
        output->join();
        delete thread;
        delete output;
        m.threadId = std::thread::id();
        m.outputId = std::thread::id();
    }
}

}  // namespace meterupgrade
