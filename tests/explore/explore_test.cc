// Every interleaving of a few areas: the real update_area_header(),
// FileTurns, WatchedValue and UpdatePool, run one step at a time by the
// explorer's scheduler over a simulated platform, under three searches.
// Each execution is checked:
// - no deadlock: the threads never all wait for one another;
// - every area taken finishes its turn;
// - writes to one file come in configuration order, and every file ends as
//   some straight pass over the areas leaves it (a pack anywhere between
//   two areas, or before or after them all; one without a lock may read
//   the base some areas before it renames its copy over it);
// - no area waits for the run's own areas while it holds a header lock:
//   where time must pass, no area holds one;
// - the wait for other programs is never spent on the run's own areas:
//   an area ends "cannot lock" only where another program holds its base
//   for good.
//
// VEXTREL_EXPLORE_SCALE multiplies every budget: less under an emulator,
// wine or a sanitizer (.ci/run), 20 for a long look
// (`VEXTREL_EXPLORE_SCALE=20 ctest -L explore`).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/watched_value.h"
#include "driver/report.h"
#include "driver/update_pool.h"
#include "msgbase/area_header.h"
#include "scheduler.h"
#include "sim_files.h"
#include "temp_dir.h"

namespace explore {
namespace {

using std::chrono::milliseconds;
using vextrel::UpdateResult;

// An area's outcome, as the run reports it: an UpdateResult, ran out of
// memory (no line), or passed over once the run stopped taking areas.
enum class Outcome {
    updated,
    not_found,
    not_read,
    not_written,
    not_locked,
    out_of_descriptors,
    out_of_memory,
    not_reported
};

const char* describe(Outcome outcome) {
    static const char* const names[] = {"updated",       "not found",   "not read",
                                        "not written",   "cannot lock", "out of descriptors",
                                        "out of memory", "not reported"};
    return names[static_cast<int>(outcome)];
}

Outcome outcome_of(UpdateResult result) {
    switch (result) {
        case UpdateResult::updated:
            return Outcome::updated;
        case UpdateResult::not_found:
            return Outcome::not_found;
        case UpdateResult::not_read:
            return Outcome::not_read;
        case UpdateResult::not_written:
            return Outcome::not_written;
        case UpdateResult::not_locked:
            return Outcome::not_locked;
        case UpdateResult::out_of_descriptors:
            return Outcome::out_of_descriptors;
    }
    return Outcome::not_reported;
}

// The areas' waits for other programs, in virtual time: long enough for
// the holds below, short enough to take few steps.
constexpr milliseconds lock_wait{200};
constexpr milliseconds short_hold{20};

struct Scenario {
    const char* name;
    std::vector<std::string> bases;                          // stored names of the message bases
    std::vector<std::pair<std::string, std::string>> links;  // a hard link: {name, base}
    std::vector<std::string> areas;  // the areas' paths, in configuration order
    bool through_pool = false;       // the areas go through the run's pool and its driver
    std::size_t window = vextrel::window_areas;  // the areas the pool's window holds
    unsigned cpus = 2;
    std::string locked;          // a base whose header lock another program holds
    milliseconds locked_for{0};  // 0: for good
    // Once this area's values are in the base, the other program takes its
    // lock again, for as long; -1 for never.
    int locked_again_after = -1;
    std::string served;  // a base a file server holds for a client
    milliseconds served_for{0};
    std::string packed;  // a base that a pack replaces
    bool pack_locks = true;
    bool keeps_locks = true;
    std::string without_descriptor;
    std::string without_memory;
};

std::string data_name(const std::string& path) { return path + ".SQD"; }

std::uint32_t max_of(std::size_t area) { return 100 + static_cast<std::uint32_t>(area); }

// Whose updates count for the pool: it makes them on threads of its own.
class SeveralThreads final : public vextrel::UpdateThreads {
   public:
    void waiting_on_another_process(bool) override {}
    bool several_threads() const override { return true; }
};

// A new file for an execution's report, in a folder of this process's own.
// Not std::tmpfile(): Windows' C library makes its files under names that
// cases side by side can both choose, and then gives one of them none.
std::string report_file() {
    static const vextrel::testing::TempDir folder;
    static long long made = 0;
    return folder / vextrel::testing::numbered("report", made++);
}

// One execution's objects, left alive for good where it ends with threads
// blocked on them.
struct Execution {
    explicit Execution(const Scenario& scenario) : scenario(scenario) {
        for (const std::string& base : scenario.bases)
            world.add_base(base);
        for (const auto& [name, base] : scenario.links)
            world.link(name, world.file_named(base));
        world.keeps_locks = scenario.keeps_locks;
        world.cpus = scenario.cpus;
        if (!scenario.without_descriptor.empty())
            world.without_descriptor.insert(data_name(scenario.without_descriptor));
        if (!scenario.without_memory.empty())
            world.without_memory.insert(data_name(scenario.without_memory));
        if (!scenario.locked.empty())
            file(scenario.locked).lock = another_program;
        if (!scenario.served.empty())
            file(scenario.served).held_by_server = true;
        initial_names = world.names;
        files.lock_wait = lock_wait;
        if (!scenario.through_pool)
            files.threads = &several;
        outcomes.assign(scenario.areas.size(), Outcome::not_reported);
    }

    SimFile& file(const std::string& base) {
        return world.files[static_cast<std::size_t>(world.file_named(base))];
    }

    Ending run(Policy& policy, bool tracing) {
        World::current = &world;
        scheduler = std::make_unique<Scheduler>(policy, 20000, tracing);
        scheduler->before_time_passes = [this](const Scheduler& s) {
            world.check_before_time_passes(s);
        };
        std::vector<std::pair<std::string, std::function<void()>>> roots;
        if (scenario.through_pool) {
            roots.emplace_back("driver", [this] { drive(); });
        } else {
            for (std::size_t area = 0; area < scenario.areas.size(); ++area)
                roots.emplace_back("area " + std::to_string(area),
                                   [this, area] { outcomes[area] = update(area); });
        }
        add_other_programs(roots);
        const Ending ending = scheduler->run(roots);
        World::current = nullptr;
        return ending;
    }

    vextrel::AreaSettings settings(std::size_t area) const {
        vextrel::AreaSettings settings;
        settings.max = max_of(area);
        settings.skip = static_cast<std::uint32_t>(area);
        settings.days = static_cast<std::uint16_t>(area);
        std::snprintf(settings.echotag, sizeof settings.echotag, "A%zu", area);
        settings.path = scenario.areas[area];
        return settings;
    }

    Outcome update(std::size_t area) {
        try {
            return outcome_of(vextrel::update_area_header(settings(area), area, files));
        } catch (const std::bad_alloc&) {
            return Outcome::out_of_memory;
        }
    }

    // The driver's part of a run, as the command's: scans into the window
    // while it has room, hands out, reports.
    void drive() {
        const std::string name = report_file();
        std::FILE* out = std::fopen(name.c_str(), "w+b");
        if (out == nullptr)
            throw std::runtime_error("cannot make " + name);
        {
            vextrel::Report report(out, out);
            report.banner();
            {
                vextrel::UpdatePool pool(files, report, vextrel::update_threads, scenario.window);
                std::size_t scanned = 0;
                while (scanned < scenario.areas.size()) {
                    vextrel::AreaSettings* slot = pool.free_slot();
                    if (slot == nullptr) {
                        if (pool.out_of_memory())
                            break;
                        pool.wait_for_room();
                        continue;
                    }
                    *slot = settings(scanned++);
                    pool.add_area();
                }
                pool.wait_until_reported();
            }
            // Every line goes out within batch_time of being handed over,
            // with nobody asking: once that has passed, the report holds
            // them all before it is flushed.
            vextrel::sleep_milliseconds(static_cast<unsigned>(vextrel::batch_time.count()) + 1);
            const std::string unasked = vextrel::testing::read_file(name);
            (void)report.flush();
            lines_waited = unasked != vextrel::testing::read_file(name);
        }
        read_report(out);
        std::fclose(out);
        std::remove(name.c_str());
    }

    bool lines_waited = false;  // the report held lines past batch_time

    void read_report(std::FILE* out) {
        std::rewind(out);
        std::size_t next = 0;
        char line[512];
        while (std::fgets(line, sizeof line, out) != nullptr) {
            // "Error: cannot <verb> <path>", or "<max> <skip> <days> <tag> <path>".
            std::istringstream words(line);
            std::string first, second, third, fourth;
            words >> first >> second >> third >> fourth;
            if (first == "Error:") {
                const std::string& verb = third;
                const std::string& path = fourth;
                const Outcome outcome = verb == "lock"   ? Outcome::not_locked
                                        : verb == "find" ? Outcome::not_found
                                        : verb == "read" ? Outcome::not_read
                                                         : Outcome::not_written;
                while (next < scenario.areas.size() && scenario.areas[next] != path)
                    ++next;
                if (next < scenario.areas.size())
                    outcomes[next++] = outcome;
            } else if (const std::string& tag = fourth; tag.size() > 1 && tag[0] == 'A') {
                next = std::stoul(tag.substr(1));
                if (next < outcomes.size())
                    outcomes[next++] = Outcome::updated;
            }
        }
    }

    void add_other_programs(std::vector<std::pair<std::string, std::function<void()>>>& roots) {
        if (!scenario.locked.empty() && scenario.locked_for.count() > 0)
            roots.emplace_back("another program", [this] {
                vextrel::sleep_milliseconds(static_cast<unsigned>(scenario.locked_for.count()));
                SimFile& held = file(scenario.locked);
                Scheduler::current()->point(
                    Step{"lets go of the lock", {{&held.lock_object, true}}});
                held.lock = -1;
                if (scenario.locked_again_after >= 0)
                    lock_again(held);
            });
        if (!scenario.served.empty() && scenario.served_for.count() > 0)
            roots.emplace_back("file server", [this] {
                vextrel::sleep_milliseconds(static_cast<unsigned>(scenario.served_for.count()));
                Scheduler::current()->point(
                    Step{"lets go of the file", {{&world.server_holds, true}}});
                file(scenario.served).held_by_server = false;
            });
        if (!scenario.packed.empty())
            roots.emplace_back("pack", [this] { pack(); });
    }

    // The other program again, once an area (or a later one) has written:
    // it takes the lock as soon as it is free and holds it as long as the
    // first time.
    void lock_again(SimFile& held) {
        struct Wanted {
            const SimFile* file;
            std::uint32_t max;
        } wanted{&held, max_of(static_cast<std::size_t>(scenario.locked_again_after))};
        Step written{"waits for the area's write", {{&held.bytes_object, false}}};
        written.ready = [](const void* context, Time) {
            const Wanted& wanted = *static_cast<const Wanted*>(context);
            return World::max_field(wanted.file->header) >= wanted.max;
        };
        written.context = &wanted;
        Scheduler::current()->point(written);
        take_lock(held);
        vextrel::sleep_milliseconds(static_cast<unsigned>(scenario.locked_for.count()));
        Scheduler::current()->point(Step{"lets go of the lock", {{&held.lock_object, true}}});
        held.lock = -1;
    }

    // Another program's blocking lock: it takes the lock the moment it is
    // free.
    static void take_lock(SimFile& base) {
        Step free{"takes the lock once it is free", {{&base.lock_object, true}}};
        free.ready = [](const void* context, Time) {
            return static_cast<const SimFile*>(context)->lock == -1;
        };
        free.context = &base;
        Scheduler::current()->point(free);
        base.lock = another_program;
    }

    // A pack: under the old base's lock, if it takes locks, a copy of it is
    // renamed over its name.
    void pack() {
        Scheduler& scheduler = *Scheduler::current();
        const int old = world.file_named(scenario.packed);
        SimFile& base = world.files[static_cast<std::size_t>(old)];
        if (scenario.pack_locks)
            take_lock(base);
        scheduler.point(Step{"pack reads the base", {{&base.bytes_object, false}}});
        unsigned char copy[256];
        std::memcpy(copy, base.header, sizeof copy);
        scheduler.point(Step{"pack renames its copy over the base", {{&world.directory, true}}});
        world.replace(scenario.packed, old);
        std::memcpy(world.files.back().header, copy, sizeof copy);
        scheduler.note("packed into file " + std::to_string(world.files.size() - 1));
        if (scenario.pack_locks) {
            scheduler.point(Step{"pack lets go of the lock", {{&base.lock_object, true}}});
            base.lock = -1;
        }
    }

    // What a straight pass gives each area, where nothing runs out.
    Outcome expected(std::size_t area) const {
        const std::string name = data_name(scenario.areas[area]);
        if (plain_name(name) == data_name(scenario.without_memory))
            return Outcome::out_of_memory;
        if (plain_name(name) == data_name(scenario.without_descriptor))
            return Outcome::out_of_descriptors;
        const int file = initial_file(name);
        auto is = [&](const std::string& base, milliseconds held) {
            return !base.empty() && held.count() == 0 && file == initial_file(base);
        };
        if (is(scenario.locked, scenario.locked_for) || is(scenario.served, scenario.served_for))
            return Outcome::not_locked;
        return Outcome::updated;
    }

    int initial_file(const std::string& name) const {
        World names;
        names.names = initial_names;
        return names.file_named_in_any_case(name);
    }

    // The first thing wrong with the execution, or "".
    std::string check(Ending ending) {
        switch (ending) {
            case Ending::whole:
                break;
            case Ending::deadlock:
                return "deadlock: every thread left waits";
            case Ending::endless:
                return "no end: more steps than any execution takes";
            case Ending::threw:
                return "a thread ended with an exception";
            case Ending::diverged:
                return "the same choices led elsewhere";
        }
        if (!world.finding.empty())
            return world.finding;
        if (lines_waited)
            return "report lines waited to be written past batch_time";
        // Every area taken finishes; in the pool, those not reported may
        // not have been taken.
        for (std::size_t area = 0; area < outcomes.size(); ++area)
            if (outcomes[area] != Outcome::not_reported && !files.turns.has_finished(area))
                return "area " + std::to_string(area) + " did not finish its turn";
        // Outcomes: a straight pass's, except that where the run stops
        // taking areas, the later ones may be passed over.
        bool stopped = false;
        for (std::size_t area = 0; area < outcomes.size(); ++area) {
            const Outcome want = expected(area);
            const Outcome got = outcomes[area];
            // The pool reports no line for an area that ran out.
            const bool ran_out =
                want == Outcome::out_of_memory || want == Outcome::out_of_descriptors;
            if (got != want && !(stopped && got == Outcome::not_reported) &&
                !(scenario.through_pool && ran_out && got == Outcome::not_reported))
                return "area " + std::to_string(area) + " ended " + describe(got) +
                       ", where a straight pass gives " + describe(want);
            stopped = stopped || ran_out;
        }
        // Each file's writes in configuration order.
        std::vector<std::uint32_t> last(world.files.size(), 0);
        for (const HeaderWrite& write : world.writes) {
            std::uint32_t& before = last[static_cast<std::size_t>(write.file)];
            if (write.max < before)
                return "file " + std::to_string(write.file) + " was written by area " +
                       std::to_string(write.max - 100) + " after area " +
                       std::to_string(before - 100);
            before = write.max;
        }
        if (!ends_as_a_straight_pass())
            return "the files end as no straight pass over the areas leaves them";
        return "";
    }

    // A pack reads the base at one moment and renames its copy over it at
    // another: between two areas, the same two for a pack that holds the
    // lock meanwhile; one that does not may lose the writes in between.
    bool ends_as_a_straight_pass() const {
        const std::size_t areas = outcomes.size();
        const bool packs = !scenario.packed.empty();
        for (std::size_t read_at = 0; read_at <= areas; ++read_at) {
            const std::size_t last_rename = scenario.pack_locks ? read_at : areas;
            for (std::size_t renamed_at = read_at; renamed_at <= last_rename; ++renamed_at) {
                if (straight_pass_leaves_the_files(read_at, renamed_at))
                    return true;
                if (!packs)
                    return false;
            }
        }
        return false;
    }

    bool straight_pass_leaves_the_files(std::size_t read_at, std::size_t renamed_at) const {
        const std::size_t areas = outcomes.size();
        World model;
        model.names = initial_names;
        std::vector<std::uint32_t> max(scenario.bases.size(), 0);
        std::uint32_t copy = 0;
        for (std::size_t area = 0; area <= areas; ++area) {
            if (!scenario.packed.empty()) {
                if (area == read_at)
                    copy = max[static_cast<std::size_t>(model.file_named(scenario.packed))];
                if (area == renamed_at) {
                    max.push_back(copy);
                    model.names[scenario.packed] = static_cast<int>(max.size()) - 1;
                }
            }
            if (area < areas && outcomes[area] == Outcome::updated)
                max[static_cast<std::size_t>(
                    model.file_named_in_any_case(data_name(scenario.areas[area])))] = max_of(area);
        }
        for (const auto& [name, file] : world.names)
            if (World::max_field(world.files[static_cast<std::size_t>(file)].header) !=
                max[static_cast<std::size_t>(model.names.at(name))])
                return false;
        return true;
    }

    const Scenario scenario;
    World world;
    std::map<std::string, int> initial_names;
    SeveralThreads several;
    vextrel::RunFiles files;
    std::vector<Outcome> outcomes;
    std::unique_ptr<Scheduler> scheduler;
};

double scale() {
    const char* text = std::getenv("VEXTREL_EXPLORE_SCALE");
    const double value = text != nullptr ? std::atof(text) : 1.0;
    return value > 0 ? value : 1.0;
}

std::uint64_t scaled(std::uint64_t budget) {
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(budget * scale()));
}

struct Result {
    std::string finding;  // "" where none
    std::vector<int> choices;
    std::vector<std::string> trace;
};

// One execution of `Kind`, made from `what`: where it ends with threads
// blocked for good, its objects stay alive, since those threads hold them.
template <typename Kind, typename What>
Result run_execution(const What& what, Policy& policy, bool tracing) {
    auto execution = std::make_unique<Kind>(what);
    const Ending ending = execution->run(policy, tracing);
    Result result{execution->check(ending), execution->scheduler->choices(),
                  execution->scheduler->trace()};
    if (execution->scheduler->abandoned())
        (void)execution.release();
    return result;
}

struct Search {
    std::uint64_t executions = 0;
    bool complete = false;
    std::string policy;
    std::string finding;
    std::string trace;  // of the execution with the finding, its last steps
};

// Runs executions under `policy` until it has seen them all, its budget
// ends, or one has a finding, which is then run again and traced.
template <typename Kind, typename What>
Search search(const What& what, Policy& policy) {
    Search search;
    while (policy.begin_execution()) {
        ++search.executions;
        Result result = run_execution<Kind>(what, policy, false);
        policy.end_execution(result.finding.empty());
        if (!result.finding.empty()) {
            search.finding = result.finding;
            auto again = replay(result.choices);
            (void)again->begin_execution();
            const std::vector<std::string> trace = run_execution<Kind>(what, *again, true).trace;
            const std::size_t shown = 200;
            for (std::size_t line = trace.size() > shown ? trace.size() - shown : 0;
                 line < trace.size(); ++line)
                search.trace += trace[line] + "\n";
            break;
        }
    }
    search.complete = policy.complete();
    search.policy = policy.name();
    return search;
}

enum class Way { every, bounded, random };

struct Row {
    Scenario scenario;
    Way way;
    std::uint64_t budget;
    std::uint64_t seed = 7;
};

std::unique_ptr<Policy> policy_for(Way way, std::uint64_t budget, std::uint64_t seed) {
    switch (way) {
        case Way::every:
            return exhaustive(budget);
        case Way::bounded:
            return preemption_bounded(2, budget);
        case Way::random:
            return pct(3, budget, seed);
    }
    return nullptr;
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.scenario.name; }

class Interleavings : public testing::TestWithParam<Row> {};

TEST_P(Interleavings, EveryExecutionKeepsTheRunsPromises) {
    const Row& row = GetParam();
    const std::unique_ptr<Policy> policy = policy_for(row.way, scaled(row.budget), row.seed);
    const Search found = search<Execution>(row.scenario, *policy);
    std::printf("%s: %llu executions, %s\n", row.scenario.name,
                static_cast<unsigned long long>(found.executions), found.policy.c_str());
    EXPECT_EQ(found.finding, "") << "after " << found.executions << " executions (" << found.policy
                                 << "); the steps before it:\n"
                                 << found.trace;
    // A search of every schedule must end within its budget, or it is no
    // longer one; a smaller budget (an emulator's) only samples them.
    if (row.way == Way::every && scale() >= 1) {
        EXPECT_TRUE(found.complete) << found.executions << " executions were not enough";
    }
}

// Two areas: every schedule.
Scenario two(const char* name, std::vector<std::string> areas) {
    Scenario scenario;
    scenario.name = name;
    scenario.bases = {"a.SQD", "b.SQD"};
    scenario.areas = std::move(areas);
    return scenario;
}

template <typename Change>
Scenario with(Scenario scenario, Change change) {
    change(scenario);
    return scenario;
}

std::vector<Row> rows() {
    std::vector<Row> rows;
    const auto every = [&](Scenario scenario, std::uint64_t budget) {
        rows.push_back({std::move(scenario), Way::every, budget});
    };
    const auto sampled = [&](const Scenario& scenario, std::uint64_t bounded,
                             std::uint64_t random) {
        rows.push_back({scenario, Way::bounded, bounded});
        rows.push_back({scenario, Way::random, random, 7});
        rows.push_back({scenario, Way::random, random, 11});
    };
    const auto hard_link = [](Scenario& s) { s.links = {{"l.SQD", "a.SQD"}}; };
    // Executions of each sampled search: preemption-bounded, then each
    // seed of random priorities.
    constexpr std::uint64_t bounded = 2000;
    constexpr std::uint64_t random = 1000;
    every(two("TwoFiles", {"a", "b"}), 5000);
    every(two("OnePathTwice", {"a", "a"}), 30000);
    every(with(two("AnotherLetterCase", {"A", "a"}),
               [](Scenario& s) {
                   s.bases = {"A.SQD", "b.SQD"};
               }),
          30000);
    every(with(two("HardLink", {"a", "l"}), hard_link), 30000);
    every(with(two("LockHeldForGoodByAnotherProgram", {"a", "b"}),
               [](Scenario& s) { s.locked = "a.SQD"; }),
          50000);
    every(with(two("NoDescriptorForTheFirst", {"x", "a"}),
               [](Scenario& s) {
                   s.bases = {"a.SQD", "x.SQD"};
                   s.without_descriptor = "x";
               }),
          50000);
    every(with(two("NoMemoryForTheFirst", {"x", "a"}),
               [](Scenario& s) {
                   s.bases = {"a.SQD", "x.SQD"};
                   s.without_memory = "x";
               }),
          20000);
    every(with(two("FileSystemWithoutLocks", {"a", "l"}),
               [&](Scenario& s) {
                   hard_link(s);
                   s.keeps_locks = false;
               }),
          30000);

    // Two areas and a pack, and three to six areas: schedules with few
    // preemptions, and random ones.
    const auto areas = [](const char* name, std::vector<std::string> paths) {
        Scenario scenario;
        scenario.name = name;
        scenario.bases = {"a.SQD", "b.SQD", "c.SQD"};
        scenario.links = {{"l.SQD", "a.SQD"}};
        scenario.areas = std::move(paths);
        return scenario;
    };
    sampled(two("DotSlashSpelling", {"a", "./a"}), bounded, random);
    sampled(with(two("LockHeldAWhileByAnotherProgram", {"a", "a"}),
                 [](Scenario& s) {
                     s.locked = "a.SQD";
                     s.locked_for = short_hold;
                 }),
            bounded, random);
    sampled(with(two("FileServerHoldsTheFileAWhile", {"a", "a"}),
                 [](Scenario& s) {
                     s.served = "a.SQD";
                     s.served_for = short_hold;
                 }),
            bounded, random);
    // The other program takes the lock again once the first area has
    // written: the second area waits for the first, then as long again for
    // the other program, within its own wait only because the time spent
    // on the first does not count.
    sampled(with(two("LockHeldAgainAfterTheFirstArea", {"a", "a"}),
                 [](Scenario& s) {
                     s.locked = "a.SQD";
                     s.locked_for = lock_wait * 3 / 4;
                     s.locked_again_after = 0;
                 }),
            bounded, random);
    sampled(with(two("PackWithItsLock", {"a", "a"}), [](Scenario& s) { s.packed = "a.SQD"; }),
            bounded, random);
    sampled(with(two("PackWithoutALock", {"a", "a"}),
                 [](Scenario& s) {
                     s.packed = "a.SQD";
                     s.pack_locks = false;
                 }),
            bounded, random);
    sampled(areas("ThreeOnOneFile", {"a", "a", "a"}), bounded, random);
    sampled(areas("ThreeWithALinkBetween", {"a", "b", "l"}), bounded, random);
    sampled(with(areas("ThreeWithAPackWithoutALock", {"a", "l", "a"}),
                 [](Scenario& s) {
                     s.packed = "a.SQD";
                     s.pack_locks = false;
                 }),
            bounded, random);
    sampled(with(areas("FourBesideAnotherProgramsLock", {"a", "b", "a", "l"}),
                 [](Scenario& s) {
                     s.locked = "a.SQD";
                     s.locked_for = short_hold;
                 }),
            bounded, random);
    // Through the pool and its driver.
    const auto pool = [&](const char* name, std::vector<std::string> paths) {
        Scenario scenario = areas(name, std::move(paths));
        scenario.through_pool = true;
        return scenario;
    };
    sampled(pool("PoolThreeAreas", {"a", "b", "a"}), bounded, random);
    sampled(with(pool("PoolFirstAreaSeesOneThread", {"a", "a", "l"}),
                 [](Scenario& s) {
                     s.cpus = 1;
                     s.locked = "a.SQD";
                     s.locked_for = short_hold;
                 }),
            bounded, random);
    sampled(with(pool("PoolMemoryRunsOutPartWay", {"a", "x", "a", "a", "a"}),
                 [](Scenario& s) {
                     // Four threads: one may take an area after the one that runs
                     // out and start it before that one does.
                     s.cpus = 4;
                     s.bases = {"a.SQD", "x.SQD"};
                     s.links = {};
                     s.without_memory = "x";
                 }),
            bounded, random);
    sampled(with(pool("PoolNoDescriptorPartWay", {"a", "x", "a", "a"}),
                 [](Scenario& s) {
                     // Four threads: one may take an area after the one that runs
                     // out and start it before that one does.
                     s.cpus = 4;
                     s.bases = {"a.SQD", "x.SQD"};
                     s.links = {};
                     s.without_descriptor = "x";
                 }),
            bounded, random);
    // A window of two: the scan waits for room while the threads finish
    // areas and the one that finishes the earliest reports it, and wakes
    // the driver.
    sampled(with(pool("PoolScanWaitsForTheWindow", {"a", "b", "a", "c", "b"}),
                 [](Scenario& s) {
                     s.window = 2;
                     s.bases = {"a.SQD", "b.SQD", "c.SQD"};
                     s.links = {};
                 }),
            bounded, random);
    // The same beside another program's lock, on one CPU: the thread that
    // waits for it starts the thread that takes its place, and the areas
    // after it are reported only once it is.
    sampled(with(pool("PoolWindowBesideAnotherProgramsLock", {"a", "b", "c", "b"}),
                 [](Scenario& s) {
                     s.window = 2;
                     s.cpus = 1;
                     s.bases = {"a.SQD", "b.SQD", "c.SQD"};
                     s.links = {};
                     s.locked = "a.SQD";
                     s.locked_for = short_hold;
                 }),
            bounded, random);
    sampled(with(pool("PoolSixAreasAndAPack", {"a", "b", "l", "c", "b", "a"}),
                 [](Scenario& s) {
                     s.packed = "a.SQD";
                     s.pack_locks = false;
                 }),
            bounded, random);
    return rows;
}

std::string row_name(const testing::TestParamInfo<Row>& info) {
    const char* way = info.param.way == Way::every     ? "EverySchedule"
                      : info.param.way == Way::bounded ? "FewestPreemptionsFirst"
                                                       : "RandomPriorities";
    std::string name = std::string(info.param.scenario.name) + "_" + way;
    if (info.param.way == Way::random)
        name += std::to_string(info.param.seed);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Areas, Interleavings, testing::ValuesIn(rows()), row_name);

// A WatchedValue alone, with its real insides: waiters and movers.
struct WatchedValueCase {
    const char* name;
    int waiters;
    int movers;
};

struct WatchedValueExecution {
    explicit WatchedValueExecution(const WatchedValueCase& shape) : shape(shape) {}

    Ending run(Policy& policy, bool tracing) {
        scheduler = std::make_unique<Scheduler>(policy, 20000, tracing);
        std::vector<std::pair<std::string, std::function<void()>>> roots;
        for (int waiter = 0; waiter < shape.waiters; ++waiter)
            roots.emplace_back("waiter", [this] {
                for (unsigned seen = 0; seen < static_cast<unsigned>(shape.movers);)
                    seen = value.wait_while(seen);
            });
        for (int mover = 0; mover < shape.movers; ++mover)
            roots.emplace_back("mover", [this] { value.add(1); });
        return scheduler->run(roots);
    }

    std::string check(Ending ending) const {
        return ending == Ending::whole ? "" : "a waiter never saw the value move";
    }

    WatchedValueCase shape;
    vextrel::WatchedValue<unsigned> value{0, std::chrono::microseconds(20)};
    std::unique_ptr<Scheduler> scheduler;
};

void PrintTo(const WatchedValueCase& shape, std::ostream* out) { *out << shape.name; }

class WatchedValueInterleavings : public testing::TestWithParam<WatchedValueCase> {};

TEST_P(WatchedValueInterleavings, EveryWaiterSeesTheValueMove) {
    const std::unique_ptr<Policy> policy = exhaustive(scaled(200000));
    const Search found = search<WatchedValueExecution>(GetParam(), *policy);
    EXPECT_EQ(found.finding, "") << "after " << found.executions << " executions:\n" << found.trace;
    if (scale() >= 1) {
        EXPECT_TRUE(found.complete) << found.executions << " executions were not enough";
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, WatchedValueInterleavings,
                         testing::Values(WatchedValueCase{"OneWaiterOneMover", 1, 1},
                                         WatchedValueCase{"TwoWaitersOneMover", 2, 1},
                                         WatchedValueCase{"OneWaiterTwoMovers", 1, 2}),
                         [](const testing::TestParamInfo<WatchedValueCase>& info) {
                             return std::string(info.param.name);
                         });

// The searches themselves, on small programs whose outcomes are known:
// each search must see every one.
enum class Shape { store_then_load, add, add_under_a_mutex, try_beside_a_holder };

struct Program {
    const char* name;
    Shape shape;
    std::set<std::pair<int, int>> outcomes;  // every one there is
};

struct ProgramExecution {
    explicit ProgramExecution(const Program& program) : program(program) {}

    Ending run(Policy& policy, bool tracing) {
        scheduler = std::make_unique<Scheduler>(policy, 1000, tracing);
        std::vector<std::pair<std::string, std::function<void()>>> roots;
        switch (program.shape) {
            case Shape::store_then_load:
                // Each stores its flag, then loads the other's.
                roots.emplace_back("first", [this] {
                    x.store(1);
                    seen[1] = y.load();
                });
                roots.emplace_back("second", [this] {
                    y.store(1);
                    seen[0] = x.load();
                });
                break;
            case Shape::add:
            case Shape::add_under_a_mutex:
                for (int thread = 0; thread < 2; ++thread)
                    roots.emplace_back("adder", [this] {
                        std::unique_lock<vextrel::sync::mutex> hold(mutex, std::defer_lock);
                        if (program.shape == Shape::add_under_a_mutex)
                            hold.lock();
                        const int value = x.load();
                        x.store(value + 1);
                    });
                break;
            case Shape::try_beside_a_holder:
                // One holds the mutex a moment; the other tries it once.
                roots.emplace_back(
                    "holder", [this] { const std::lock_guard<vextrel::sync::mutex> hold(mutex); });
                roots.emplace_back("trier", [this] {
                    if (mutex.try_lock()) {
                        x.store(1);
                        mutex.unlock();
                    }
                });
                break;
        }
        const Ending ending = scheduler->run(roots);
        if (program.shape != Shape::store_then_load)
            seen[0] = x.peek();
        return ending;
    }

    Program program;
    vextrel::sync::atomic<int> x{0};
    vextrel::sync::atomic<int> y{0};
    vextrel::sync::mutex mutex;
    int seen[2] = {0, 0};
    std::unique_ptr<Scheduler> scheduler;
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

class Searches : public testing::TestWithParam<Program> {};

TEST_P(Searches, EachSeesEveryOutcomeOfASmallProgram) {
    const Program& program = GetParam();
    for (const Way way : {Way::every, Way::bounded, Way::random}) {
        const std::unique_ptr<Policy> policy = policy_for(way, 2000, 7);
        std::set<std::pair<int, int>> seen;
        while (policy->begin_execution()) {
            ProgramExecution execution(program);
            ASSERT_EQ(execution.run(*policy, false), Ending::whole) << policy->name();
            policy->end_execution(true);
            seen.insert({execution.seen[0], execution.seen[1]});
        }
        EXPECT_EQ(seen, program.outcomes) << policy->name();
        if (way != Way::random) {
            EXPECT_TRUE(policy->complete()) << policy->name();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Explorer, Searches,
    testing::Values(
        Program{"StoreThenLoadTheOther", Shape::store_then_load, {{0, 1}, {1, 0}, {1, 1}}},
        Program{"AddWithAReadAndAWrite", Shape::add, {{1, 0}, {2, 0}}},
        Program{"AddUnderAMutex", Shape::add_under_a_mutex, {{2, 0}}},
        Program{"TryAMutexBesideItsHolder", Shape::try_beside_a_holder, {{0, 0}, {1, 0}}}),
    [](const testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

// Two threads that take two mutexes in either order: each search finds
// the deadlock.
struct TwoMutexesExecution {
    explicit TwoMutexesExecution(int) {}

    Ending run(Policy& policy, bool tracing) {
        scheduler = std::make_unique<Scheduler>(policy, 1000, tracing);
        return scheduler->run({{"first", [this] { take(first, second); }},
                               {"second", [this] { take(second, first); }}});
    }

    static void take(vextrel::sync::mutex& one, vextrel::sync::mutex& other) {
        const std::lock_guard<vextrel::sync::mutex> hold_one(one);
        const std::lock_guard<vextrel::sync::mutex> hold_other(other);
    }

    std::string check(Ending ending) const { return ending == Ending::whole ? "" : "deadlock"; }

    vextrel::sync::mutex first;
    vextrel::sync::mutex second;
    std::unique_ptr<Scheduler> scheduler;
};

TEST(Deadlocks, EachSearchFindsTwoMutexesTakenInEitherOrder) {
    for (const Way way : {Way::every, Way::bounded, Way::random}) {
        const std::unique_ptr<Policy> policy = policy_for(way, 2000, 7);
        const Search found = search<TwoMutexesExecution>(0, *policy);
        EXPECT_EQ(found.finding, "deadlock") << policy->name();
    }
}

}  // namespace
}  // namespace explore
