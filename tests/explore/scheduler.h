// A deterministic scheduler for the explorer: every simulated thread is a
// real thread, but only the one that holds the baton runs. Before each
// operation another thread could see (an atomic, a mutex, a condition
// variable, a file call, a sleep) a thread stops at a scheduling point and
// says what it is about to touch and when it can go on; the search policy
// then picks which thread takes the next step. Replaying the same choices
// gives the same execution, so a search can go back to any point and try
// another thread there.
//
// Time is virtual: a look at the clock costs its thread a tick, and the
// clock jumps ahead only when no thread can go on, to the earliest moment
// a sleeper or a timed wait ends. So a runnable thread always runs before
// any time passes, as it would within the seconds a run waits for others.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace explore {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

constexpr int most_threads = 64;
using ThreadSet = std::uint64_t;
inline ThreadSet bit(int thread) { return ThreadSet{1} << thread; }

/// One object a step reads or writes. Two steps of different threads are
/// dependent when they touch one object and one of them writes.
struct Touch {
    const void* object = nullptr;
    bool writes = false;
    // A release (of a mutex, of a thread that ends): what later touches the
    // object comes after it, but it races with nothing, since no step that
    // takes what it lets go of can be taken beside it.
    bool only_orders = false;
    // A try (of a mutex): it may come before a release or after it, so it
    // races with releases too.
    bool tries = false;
};

/// What a thread is about to do at a scheduling point.
struct Step {
    const char* what = "";
    Touch touches[2] = {};
    /// When the step can be taken; null for at once. Asked with the
    /// scheduler's time while every thread is stopped.
    bool (*ready)(const void* context, Time now) = nullptr;
    const void* context = nullptr;
    /// Where `ready` says no, the moment from which time alone may make it
    /// say yes (a sleep's end, a timed wait's deadline).
    Time wakes_at = Time::max();
    bool ends_thread = false;  // the thread's last step
};

struct SimThread;

/// Which thread takes the next step, and what is learnt from each run.
class Policy {
   public:
    virtual ~Policy() = default;
    /// Before each execution; false once the search is over.
    virtual bool begin_execution() = 0;
    /// `enabled` holds the threads that can take a step now; `running` is
    /// the one that took the last (-1 at the start). Returns one of
    /// `enabled`, or -1 to say the rest of this execution is redundant (it
    /// then goes on with any thread, and teaches nothing).
    virtual int choose(ThreadSet enabled, int running, const std::vector<Step>& pending) = 0;
    /// The step chosen was taken by `thread`.
    virtual void took(int /*thread*/, const Step& /*step*/) {}
    /// The last step taken started thread `child`.
    virtual void spawned(int /*child*/) {}
    /// After a whole execution, also one that ended in a finding.
    virtual void end_execution(bool /*whole*/) {}
    virtual std::string name() const = 0;
    /// Whether the search saw every schedule it covers before its budget
    /// ended.
    virtual bool complete() const { return false; }
};

/// Dynamic partial-order reduction (Flanagan and Godefroid) with sleep
/// sets: every schedule of the threads, up to the order of independent
/// steps, within `budget` executions.
std::unique_ptr<Policy> exhaustive(std::uint64_t budget);
/// Depth-first over every schedule with at most `bound` preemptions,
/// first with none, then one, and so on, within `budget` executions.
std::unique_ptr<Policy> preemption_bounded(int bound, std::uint64_t budget);
/// Probabilistic concurrency testing: random thread priorities with
/// `depth` - 1 points where the running thread drops to the lowest, for
/// `budget` executions from `seed`.
std::unique_ptr<Policy> pct(int depth, std::uint64_t budget, std::uint64_t seed);

/// Takes the choices of an earlier execution again, to trace it.
std::unique_ptr<Policy> replay(std::vector<int> choices);

/// What an execution ended in.
enum class Ending {
    whole,     // every thread returned
    deadlock,  // threads were left that could never go on
    endless,   // it took more steps than any execution of the scenario may
    threw,     // a thread ended with an exception
    diverged,  // the same choices led elsewhere: the scenario is not
               // deterministic
};

/// Runs one execution of a scenario, under a policy that may have seen
/// others. Only one runs at a time.
class Scheduler {
   public:
    Scheduler(Policy& policy, std::size_t most_steps, bool tracing);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    /// The scheduler of the execution under way, or null.
    static Scheduler* current();

    /// Runs one execution: `roots` start as threads, and it returns once
    /// all of them and every thread they started have ended, or none can
    /// go on. Threads left blocked stay blocked for good, with whatever
    /// they hold: the caller must then leave the execution's objects alive
    /// (see abandoned()).
    Ending run(const std::vector<std::pair<std::string, std::function<void()>>>& roots);
    bool abandoned() const { return abandoned_; }

    /// Called each time no thread can go on until time passes.
    std::function<void(const Scheduler&)> before_time_passes;

    /// The steps taken, one line each, where tracing.
    const std::vector<std::string>& trace() const { return trace_; }
    /// The thread chosen at each step, for replay().
    const std::vector<int>& choices() const { return choices_; }
    const std::string& thread_name(int thread) const;

    // For the synchronisation types and the simulated platform, called on
    // the simulated threads.

    /// A scheduling point: returns once `step` may be taken, and this
    /// thread's turn has come. Does nothing on a thread of its own.
    void point(const Step& step);
    /// The thread that runs, or -1 on a thread of its own.
    int me() const;
    /// The virtual time as this thread sees it; a tick later at each look.
    Time now();
    /// Starts a simulated thread from the running one (a step of its own).
    SimThread* spawn(std::string name, std::function<void()> body);
    /// Waits until `thread` has ended; then it is gone.
    void join(SimThread* thread);
    /// A note for the trace of the running thread.
    void note(const std::string& text);

   private:
    void thread_main(SimThread* thread);
    void carrier_left();
    int pick();
    void hand_on(std::unique_lock<std::mutex>& lock, SimThread* me);
    void pass_baton(int thread);
    void wait_for_baton(std::unique_lock<std::mutex>& lock, SimThread* me);
    bool enabled(int thread) const;
    void end(Ending ending);

    Policy& policy_;
    const std::size_t most_steps_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<std::unique_ptr<SimThread>> threads_;
    std::vector<Step> pending_;  // each thread's next step
    int running_ = -1;
    std::atomic<int> baton_{-1};  // running_, for a thread that looks without the mutex
    std::size_t leaving_ = 0;     // threads that have ended or thrown
    std::size_t left_ = 0;        // of those, the ones whose carriers are idle again
    Time clock_;
    std::size_t steps_ = 0;
    const bool tracing_;
    bool redundant_ = false;  // the policy has no more use for this execution
    bool over_ = false;
    bool abandoned_ = false;
    Ending ending_ = Ending::whole;
    std::vector<std::string> trace_;
    std::vector<int> choices_;
};

}  // namespace explore
