#include "scheduler.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace explore {

struct SimThread {
    int id = 0;
    std::string name;
    std::function<void()> body;
    std::condition_variable turn;  // its real thread sleeps here for the baton
    bool asleep = false;           // on `turn`
    bool ended = false;
    Time seen;  // its own time: never behind the clock, a tick on at each look
};

namespace {

// The real threads that carry simulated ones, kept from one execution to
// the next: starting a thread for each would cost more than the execution.
// A carrier does its work, is idle again, and only then runs `back`, which
// tells the scheduler it has left: so once a scheduler has seen a carrier
// leave, that carrier no longer counts as busy. At exit the idle ones are
// stopped and joined; one left parked in an execution that ended with
// blocked threads is let go.
class Carriers {
   public:
    static Carriers& all() {
        static Carriers carriers;
        return carriers;
    }

    void run(std::function<void()> work, std::function<void()> back) {
        std::unique_lock<std::mutex> lock(mutex_);
        Carrier* carrier = nullptr;
        if (idle_.empty()) {
            auto made = std::make_unique<Carrier>();
            carrier = made.get();
            carriers_.push_back(std::move(made));
            carrier->thread = std::thread(&Carriers::carry, this, carrier);
        } else {
            carrier = idle_.back();
            idle_.pop_back();
        }
        carrier->work = std::move(work);
        carrier->back = std::move(back);
        carrier->busy = true;
        carrier->wake.notify_one();
    }

    ~Carriers() {
        std::vector<Carrier*> parked;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            quitting_ = true;
            for (auto& carrier : carriers_) {
                carrier->wake.notify_one();
                if (carrier->busy)
                    parked.push_back(carrier.get());
            }
        }
        for (auto& carrier : carriers_) {
            if (std::find(parked.begin(), parked.end(), carrier.get()) != parked.end())
                carrier->thread.detach();
            else
                carrier->thread.join();
        }
    }

   private:
    struct Carrier {
        std::thread thread;
        std::condition_variable wake;
        std::function<void()> work;
        std::function<void()> back;
        bool busy = false;  // from the hand-over of its work until it has done it
    };

    void carry(Carrier* carrier) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            carrier->wake.wait(lock, [&] { return carrier->busy || quitting_; });
            if (!carrier->busy)
                return;
            std::function<void()> work = std::move(carrier->work);
            const std::function<void()> back = std::move(carrier->back);
            lock.unlock();
            work();
            lock.lock();
            carrier->busy = false;
            idle_.push_back(carrier);
            lock.unlock();
            back();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Carrier>> carriers_;
    std::vector<Carrier*> idle_;
    bool quitting_ = false;
};

Scheduler* running_scheduler = nullptr;
thread_local SimThread* self = nullptr;

// A look at the clock costs this much of the thread's own time, so that a
// thread that spins until a moment comes gets there.
constexpr std::chrono::microseconds tick{20};
// Never the clock's epoch, which code may take for "not yet".
constexpr std::chrono::hours start_of_time{1};

int lowest(ThreadSet set) { return std::countr_zero(set); }

// Of `set`, the thread that ran last if it is there, so that no thread is
// switched away from needlessly; else the first.
int running_or_first(ThreadSet set, int running) {
    return running >= 0 && (set & bit(running)) != 0 ? running : lowest(set);
}

bool dependent(const Step& a, const Step& b) {
    for (const Touch& x : a.touches)
        for (const Touch& y : b.touches)
            if (x.object != nullptr && x.object == y.object && (x.writes || y.writes))
                return true;
    return false;
}

}  // namespace

Scheduler::Scheduler(Policy& policy, std::size_t most_steps, bool tracing)
    : policy_(policy), most_steps_(most_steps), clock_(Time(start_of_time)), tracing_(tracing) {}

Scheduler::~Scheduler() = default;

Scheduler* Scheduler::current() { return running_scheduler; }

const std::string& Scheduler::thread_name(int thread) const {
    return threads_[static_cast<std::size_t>(thread)]->name;
}

Ending Scheduler::run(const std::vector<std::pair<std::string, std::function<void()>>>& roots) {
    running_scheduler = this;
    std::unique_lock<std::mutex> lock(mutex_);
    for (const auto& [name, body] : roots) {
        auto thread = std::make_unique<SimThread>();
        thread->id = static_cast<int>(threads_.size());
        thread->name = name;
        thread->body = body;
        thread->seen = clock_;
        pending_.push_back(Step{"starts", {{thread.get(), true}}});
        threads_.push_back(std::move(thread));
    }
    for (auto& thread : threads_)
        Carriers::all().run([this, carried = thread.get()] { thread_main(carried); },
                            [this] { carrier_left(); });
    pass_baton(pick());
    // Each thread that leaves this scheduler (all of them, once every one
    // has ended) has its carrier idle again before the last says so, and
    // the exit can join it; the threads left stay parked on it for good.
    ended_.wait(lock, [&] { return over_ && left_ == leaving_; });
    abandoned_ = ending_ != Ending::whole;
    running_scheduler = nullptr;
    return ending_;
}

bool Scheduler::enabled(int thread) const {
    const std::size_t at = static_cast<std::size_t>(thread);
    if (threads_[at]->ended)
        return false;
    const Step& step = pending_[at];
    return step.ready == nullptr || step.ready(step.context, clock_);
}

void Scheduler::end(Ending ending) {
    over_ = true;
    ending_ = ending;
    ended_.notify_all();
}

// Under mutex_: the thread that takes the next step, or -1 once the
// execution is over.
int Scheduler::pick() {
    for (;;) {
        ThreadSet can_go = 0;
        bool all_ended = true;
        for (std::size_t thread = 0; thread < threads_.size(); ++thread) {
            all_ended = all_ended && threads_[thread]->ended;
            if (enabled(static_cast<int>(thread)))
                can_go |= bit(static_cast<int>(thread));
        }
        if (can_go == 0) {
            if (all_ended) {
                end(Ending::whole);
                return -1;
            }
            // Nothing can go on until time passes, if anything can then.
            if (before_time_passes)
                before_time_passes(*this);
            Time next = Time::max();
            for (std::size_t thread = 0; thread < threads_.size(); ++thread)
                if (!threads_[thread]->ended)
                    next = std::min(next, pending_[thread].wakes_at);
            if (next == Time::max()) {
                end(Ending::deadlock);
                return -1;
            }
            clock_ = std::max(clock_, next);
            if (tracing_)
                trace_.push_back(
                    "        time passes to " +
                    std::to_string((clock_ - Time(start_of_time)) / std::chrono::microseconds(1)) +
                    " us");
            continue;
        }
        if (steps_ >= most_steps_) {
            end(Ending::endless);
            return -1;
        }
        int chosen = redundant_ ? -1 : policy_.choose(can_go, running_, pending_);
        if (chosen < 0) {
            redundant_ = true;
            chosen = running_or_first(can_go, running_);
        } else if ((can_go & bit(chosen)) == 0) {
            // A replay took another road than the execution it follows.
            end(Ending::diverged);
            return -1;
        } else {
            policy_.took(chosen, pending_[static_cast<std::size_t>(chosen)]);
        }
        ++steps_;
        choices_.push_back(chosen);
        if (tracing_)
            trace_.push_back(std::to_string(steps_) + " " +
                             threads_[static_cast<std::size_t>(chosen)]->name + ": " +
                             pending_[static_cast<std::size_t>(chosen)].what);
        running_ = chosen;
        return chosen;
    }
}

// Under mutex_, on the thread `me` at a scheduling point: lets the thread
// picked run, and returns once the baton is back.
void Scheduler::hand_on(std::unique_lock<std::mutex>& lock, SimThread* me) {
    const int chosen = pick();
    if (chosen != me->id) {
        pass_baton(chosen);
        wait_for_baton(lock, me);
    }
    me->seen = std::max(me->seen, clock_);
}

void Scheduler::pass_baton(int thread) {
    if (thread < 0)
        return;
    SimThread& next = *threads_[static_cast<std::size_t>(thread)];
    baton_.store(thread, std::memory_order_release);
    if (next.asleep)
        next.turn.notify_one();
}

// The thread that passed the baton on mostly has it back within a few
// steps of another: it looks for it a while before it sleeps, which saves
// the system two calls a switch. Once the execution is over without every
// thread ending, it never comes.
void Scheduler::wait_for_baton(std::unique_lock<std::mutex>& lock, SimThread* me) {
    lock.unlock();
    for (int look = 0; look < 2000; ++look)
        if (baton_.load(std::memory_order_acquire) == me->id)
            break;
    lock.lock();
    while (running_ != me->id || over_) {
        me->asleep = true;
        me->turn.wait(lock);
        me->asleep = false;
    }
}

void Scheduler::point(const Step& step) {
    SimThread* me = self;
    if (me == nullptr || running_scheduler != this)
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    pending_[static_cast<std::size_t>(me->id)] = step;
    hand_on(lock, me);
}

int Scheduler::me() const { return self == nullptr ? -1 : self->id; }

Time Scheduler::now() {
    SimThread* me = self;
    if (me == nullptr)
        return clock_;
    me->seen = std::max(me->seen, clock_) + tick;
    return me->seen;
}

void Scheduler::thread_main(SimThread* thread) {
    self = thread;
    std::unique_lock<std::mutex> lock(mutex_);
    wait_for_baton(lock, thread);
    lock.unlock();
    bool threw = false;
    try {
        thread->body();
        Step ends{"ends", {{thread, true, true}}};
        ends.ends_thread = true;
        point(ends);
    } catch (...) {
        threw = true;
    }
    lock.lock();
    self = nullptr;
    ++leaving_;
    if (threw) {
        if (!over_)
            end(Ending::threw);
        return;
    }
    thread->ended = true;
    pass_baton(pick());
}

void Scheduler::carrier_left() {
    const std::lock_guard<std::mutex> hold(mutex_);
    ++left_;
    if (over_)
        ended_.notify_all();
}

SimThread* Scheduler::spawn(std::string name, std::function<void()> body) {
    point(Step{"starts a thread"});
    std::unique_lock<std::mutex> lock(mutex_);
    auto thread = std::make_unique<SimThread>();
    SimThread* made = thread.get();
    made->id = static_cast<int>(threads_.size());
    if (made->id >= most_threads)
        throw std::length_error("too many simulated threads");
    made->name = std::move(name) + " " + std::to_string(made->id);
    made->body = std::move(body);
    made->seen = self != nullptr ? self->seen : clock_;
    pending_.push_back(Step{"starts", {{made, true}}});
    threads_.push_back(std::move(thread));
    if (!redundant_)
        policy_.spawned(made->id);
    Carriers::all().run([this, made] { thread_main(made); }, [this] { carrier_left(); });
    return made;
}

void Scheduler::join(SimThread* thread) {
    Step step;
    step.what = "joins a thread";
    step.touches[0] = {thread, false};
    step.ready = [](const void* context, Time) {
        return static_cast<const SimThread*>(context)->ended;
    };
    step.context = thread;
    point(step);
}

void Scheduler::note(const std::string& text) {
    if (tracing_ && self != nullptr)
        trace_.push_back("        " + self->name + ": " + text);
}

// --- The policies ---

namespace {

// Flanagan and Godefroid's dynamic partial-order reduction, with sleep
// sets. Each execution follows the path of states of the one before up to
// the deepest state with a thread still to try, takes that thread there,
// and goes on from it by the first thread that is not asleep. Afterwards,
// for each step, the last earlier step of another thread that touches the
// same object, one of them writing, with nothing ordering the two, is a
// race: the state before it gets this step's thread to try (or, where that
// thread could not go on there, every thread that could). A release orders
// what follows it on its object and races with nothing: a lock races with
// the lock before it, which it could have come before, not with the unlock
// it had to wait for.
class Exhaustive final : public Policy {
   public:
    explicit Exhaustive(std::uint64_t budget) : budget_(budget) {}

    bool begin_execution() override {
        depth_ = 0;
        taken_.clear();
        if (executions_++ == 0)
            return true;
        if (executions_ > budget_)
            return false;
        for (std::size_t d = states_.size(); d-- > 0;) {
            State& state = states_[d];
            const ThreadSet left = state.backtrack & ~state.done & ~state.sleep;
            if (left == 0)
                continue;
            states_.resize(d + 1);
            state.chosen = lowest(left);
            state.done |= bit(state.chosen);
            return true;
        }
        complete_ = true;
        return false;
    }

    int choose(ThreadSet enabled, int running, const std::vector<Step>& pending) override {
        if (depth_ < states_.size())
            return states_[depth_++].chosen;
        State state;
        state.enabled = enabled;
        state.pending = pending;
        if (depth_ > 0) {
            const State& before = states_[depth_ - 1];
            const Step& taken = before.pending[static_cast<std::size_t>(before.chosen)];
            for (ThreadSet asleep = (before.sleep | before.done) & ~bit(before.chosen); asleep != 0;
                 asleep &= asleep - 1) {
                const int thread = lowest(asleep);
                if (static_cast<std::size_t>(thread) < before.pending.size() &&
                    !dependent(before.pending[static_cast<std::size_t>(thread)], taken))
                    state.sleep |= bit(thread);
            }
        }
        const ThreadSet awake = enabled & ~state.sleep;
        if (awake == 0) {
            // Every schedule from here was seen from an earlier state; what
            // the threads were about to do still tells of races before it.
            cut_pending_ = pending;
            return -1;
        }
        state.chosen = running_or_first(awake, running);
        state.backtrack = state.done = bit(state.chosen);
        states_.push_back(std::move(state));
        ++depth_;
        return states_.back().chosen;
    }

    void took(int thread, const Step& step) override {
        Taken taken;
        taken.thread = thread;
        taken.touches[0] = step.touches[0];
        taken.touches[1] = step.touches[1];
        taken.ends = step.ends_thread;
        taken_.push_back(taken);
    }

    void spawned(int child) override {
        if (!taken_.empty())
            taken_.back().spawned = child;
    }

    void end_execution(bool) override {
        find_races();
        cut_pending_.clear();
    }

    bool complete() const override { return complete_; }
    std::string name() const override {
        return complete_ ? "every schedule (partial-order reduced)"
                         : "partial-order reduced search, cut at its budget";
    }

   private:
    struct State {
        ThreadSet enabled = 0, backtrack = 0, done = 0, sleep = 0;
        int chosen = -1;
        std::vector<Step> pending;
    };
    struct Taken {
        int thread = 0;
        Touch touches[2];
        int spawned = -1;
        bool ends = false;
    };
    using Clocks = std::vector<int>;  // per thread: 1 + its latest step known before
    struct Accesses {
        int last_write = -1;
        std::vector<int> reads;  // since the last write
        Clocks released;         // of the releases so far
        int last_release = -1;
    };

    void add_backtrack(std::size_t at, int thread) {
        State& state = states_[at];
        state.backtrack |= (state.enabled & bit(thread)) != 0 ? bit(thread) : state.enabled;
    }

    void find_races() {
        const std::size_t steps = std::min(taken_.size(), states_.size());
        std::vector<Clocks> clock_of_thread(most_threads);
        std::vector<Clocks> clock_of_step(steps);
        std::unordered_map<const void*, Accesses> objects;
        ThreadSet ended = 0;
        // Each thread's next step at each state races too, taken or not, as
        // one that waits (for a mutex, say) may never be taken here: the
        // last step of another thread it races with gets it to try.
        auto pending_races = [&](const std::vector<Step>& pending, int taking) {
            for (std::size_t p = 0; p < pending.size(); ++p) {
                const int thread = static_cast<int>(p);
                if (thread == taking || (ended & bit(thread)) != 0)
                    continue;
                Clocks& theirs = clock_of_thread[p];
                theirs.resize(most_threads, 0);
                int last_race = -1;
                for (const Touch& touch : pending[p].touches) {
                    if (touch.object == nullptr || touch.only_orders)
                        continue;
                    const auto found = objects.find(touch.object);
                    if (found == objects.end())
                        continue;
                    auto against = [&](int i) {
                        if (i >= 0 && taken_[static_cast<std::size_t>(i)].thread != thread &&
                            theirs[static_cast<std::size_t>(
                                taken_[static_cast<std::size_t>(i)].thread)] < i + 1)
                            last_race = std::max(last_race, i);
                    };
                    against(found->second.last_write);
                    if (touch.tries)
                        against(found->second.last_release);
                    if (touch.writes)
                        for (const int read : found->second.reads)
                            against(read);
                }
                if (last_race >= 0)
                    add_backtrack(static_cast<std::size_t>(last_race), thread);
            }
        };
        for (std::size_t j = 0; j < steps; ++j) {
            pending_races(states_[j].pending, taken_[j].thread);
            const Taken& step = taken_[j];
            if (step.ends)
                ended |= bit(step.thread);
            Clocks& mine = clock_of_thread[static_cast<std::size_t>(step.thread)];
            mine.resize(most_threads, 0);
            Clocks now = mine;
            // Of the steps this one races with, the last: the state before
            // it gets this thread to try. The earlier ones are reached from
            // there.
            int last_race = -1;
            for (const Touch& touch : step.touches) {
                if (touch.object == nullptr)
                    continue;
                Accesses& accesses = objects[touch.object];
                for (std::size_t t = 0; t < accesses.released.size(); ++t)
                    now[t] = std::max(now[t], accesses.released[t]);
                if (touch.only_orders)
                    continue;
                auto against = [&](int i) {
                    if (i < 0)
                        return;
                    const Taken& other = taken_[static_cast<std::size_t>(i)];
                    if (other.thread != step.thread &&
                        mine[static_cast<std::size_t>(other.thread)] < i + 1)
                        last_race = std::max(last_race, i);
                    const Clocks& theirs = clock_of_step[static_cast<std::size_t>(i)];
                    for (std::size_t t = 0; t < now.size(); ++t)
                        now[t] = std::max(now[t], theirs[t]);
                };
                against(accesses.last_write);
                if (touch.tries)
                    against(accesses.last_release);
                if (touch.writes) {
                    for (const int read : accesses.reads)
                        against(read);
                    accesses.reads.clear();
                    accesses.last_write = static_cast<int>(j);
                } else {
                    accesses.reads.push_back(static_cast<int>(j));
                }
            }
            if (last_race >= 0)
                add_backtrack(static_cast<std::size_t>(last_race), step.thread);
            now[static_cast<std::size_t>(step.thread)] = static_cast<int>(j) + 1;
            clock_of_step[j] = now;
            mine = now;
            for (const Touch& touch : step.touches)
                if (touch.object != nullptr && touch.only_orders) {
                    objects[touch.object].last_release = static_cast<int>(j);
                    Clocks& released = objects[touch.object].released;
                    released.resize(most_threads, 0);
                    for (std::size_t t = 0; t < now.size(); ++t)
                        released[t] = std::max(released[t], now[t]);
                }
            if (step.spawned >= 0)
                clock_of_thread[static_cast<std::size_t>(step.spawned)] = now;
        }
        if (!cut_pending_.empty())
            pending_races(cut_pending_, -1);
    }

    const std::uint64_t budget_;
    std::uint64_t executions_ = 0;
    bool complete_ = false;
    std::vector<State> states_;
    std::size_t depth_ = 0;
    std::vector<Taken> taken_;
    std::vector<Step> cut_pending_;  // where the sleep sets cut the execution short
};

// Depth-first over the schedules, each with at most `bound` preemptions
// (a switch away from a thread that could have gone on).
class PreemptionBounded final : public Policy {
   public:
    PreemptionBounded(int bound, std::uint64_t budget) : most_(bound), budget_(budget) {}

    bool begin_execution() override {
        depth_ = 0;
        if (executions_++ == 0)
            return true;
        if (executions_ > budget_)
            return false;
        for (;;) {
            for (std::size_t d = states_.size(); d-- > 0;) {
                State& state = states_[d];
                for (ThreadSet left = state.enabled & ~state.tried; left != 0; left &= left - 1) {
                    const int thread = lowest(left);
                    if (state.preemptions + cost(state, thread) > bound_)
                        continue;
                    states_.resize(d + 1);
                    state.chosen = thread;
                    state.tried |= bit(thread);
                    return true;
                }
            }
            if (bound_ == most_) {
                complete_ = true;
                return false;
            }
            ++bound_;
            states_.clear();
            return true;
        }
    }

    int choose(ThreadSet enabled, int running, const std::vector<Step>&) override {
        if (depth_ < states_.size())
            return states_[depth_++].chosen;
        State state;
        state.enabled = enabled;
        state.running = running;
        if (depth_ > 0) {
            const State& before = states_[depth_ - 1];
            state.preemptions = before.preemptions + cost(before, before.chosen);
        }
        state.chosen = running_or_first(enabled, running);
        state.tried = bit(state.chosen);
        states_.push_back(state);
        ++depth_;
        return state.chosen;
    }

    bool complete() const override { return complete_; }
    std::string name() const override {
        return (complete_ ? "every schedule" : "schedules, cut at the budget,") +
               std::string(" with at most ") + std::to_string(bound_) + " preemptions";
    }

   private:
    struct State {
        ThreadSet enabled = 0, tried = 0;
        int running = -1, chosen = -1, preemptions = 0;
    };
    static int cost(const State& state, int thread) {
        return state.running >= 0 && thread != state.running &&
                       (state.enabled & bit(state.running)) != 0
                   ? 1
                   : 0;
    }

    const int most_;
    int bound_ = 0;
    const std::uint64_t budget_;
    std::uint64_t executions_ = 0;
    bool complete_ = false;
    std::vector<State> states_;
    std::size_t depth_ = 0;
};

// Burckhardt et al.'s probabilistic concurrency testing: each thread gets
// a random priority, the highest that can go on runs, and at depth - 1
// random steps the running thread drops below every other.
class Pct final : public Policy {
   public:
    Pct(int depth, std::uint64_t budget, std::uint64_t seed)
        : depth_(depth), budget_(budget), random_(seed) {}

    bool begin_execution() override {
        if (executions_++ >= budget_)
            return false;
        if (step_ > longest_)
            longest_ = step_;
        step_ = 0;
        priorities_.clear();
        change_points_.clear();
        for (int i = 1; i < depth_; ++i)
            change_points_.push_back(1 + random_() % (longest_ + 1));
        return true;
    }

    int choose(ThreadSet enabled, int running, const std::vector<Step>& pending) override {
        while (priorities_.size() < pending.size())
            priorities_.push_back(depth_ + random_() % 1000000);
        ++step_;
        for (std::size_t i = 0; i < change_points_.size(); ++i)
            if (change_points_[i] == step_ && running >= 0)
                priorities_[static_cast<std::size_t>(running)] = static_cast<std::uint64_t>(i);
        int best = -1;
        for (ThreadSet left = enabled; left != 0; left &= left - 1) {
            const int thread = lowest(left);
            if (best < 0 || priorities_[static_cast<std::size_t>(thread)] >
                                priorities_[static_cast<std::size_t>(best)])
                best = thread;
        }
        return best;
    }

    std::string name() const override {
        return "random priorities, depth " + std::to_string(depth_);
    }

   private:
    const int depth_;
    const std::uint64_t budget_;
    std::mt19937_64 random_;
    std::uint64_t executions_ = 0;
    std::uint64_t step_ = 0;
    std::uint64_t longest_ = 100;
    std::vector<std::uint64_t> priorities_;
    std::vector<std::uint64_t> change_points_;
};

class Replay final : public Policy {
   public:
    explicit Replay(std::vector<int> choices) : choices_(std::move(choices)) {}
    bool begin_execution() override { return std::exchange(first_, false); }
    int choose(ThreadSet enabled, int running, const std::vector<Step>&) override {
        if (at_ < choices_.size())
            return choices_[at_++];
        return running_or_first(enabled, running);
    }
    std::string name() const override { return "replay"; }

   private:
    std::vector<int> choices_;
    std::size_t at_ = 0;
    bool first_ = true;
};

}  // namespace

std::unique_ptr<Policy> exhaustive(std::uint64_t budget) {
    return std::make_unique<Exhaustive>(budget);
}
std::unique_ptr<Policy> preemption_bounded(int bound, std::uint64_t budget) {
    return std::make_unique<PreemptionBounded>(bound, budget);
}
std::unique_ptr<Policy> pct(int depth, std::uint64_t budget, std::uint64_t seed) {
    return std::make_unique<Pct>(depth, budget, seed);
}
std::unique_ptr<Policy> replay(std::vector<int> choices) {
    return std::make_unique<Replay>(std::move(choices));
}

}  // namespace explore
