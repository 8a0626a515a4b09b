#include "common/watched_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vextrel {
namespace {

using Value = WatchedValue<std::uint32_t>;

// How the second player of a pair waits for the first one's move, from
// `seen`; returns the value it moved to.
using SecondPlayerWaits = std::function<std::uint32_t(Value&, std::uint32_t seen, std::minstd_rand&)>;

// Pairs of threads hand a number back and forth, each waiting for the
// other's move: a notification lost between a waiter's look and its sleep
// leaves the waiter asleep for good, and the pair with it. The loss takes a
// window of nanoseconds, so many pairs make many hand-overs at once. A
// watchdog that sees a pair make no move for many seconds, where a healthy
// hand-over takes microseconds, counts the pair as stalled and then stores
// the value once more, which wakes a sleeper whatever was lost, so that the
// case ends instead of hanging. The first player of each pair waits with
// wait_while(); the second as `second_waits` says. Returns how many
// hand-overs each stalled pair had made.
std::vector<std::uint32_t> stalled_pairs(int pairs, std::uint32_t hand_overs,
                                         const SecondPlayerWaits& second_waits) {
    constexpr std::uint32_t stop = ~std::uint32_t{0};
    constexpr auto no_move_for = std::chrono::seconds(20);
    struct Pair {
        Value value{0};
        std::uint32_t stalled_at = 0;  // written by the watchdog alone
        bool stalled = false;          // likewise
    };
    std::vector<std::unique_ptr<Pair>> all;
    for (int i = 0; i < pairs; ++i)
        all.push_back(std::make_unique<Pair>());

    // Each player of a pair moves the value on from the numbers of its parity.
    const auto player = [&](Value& value, std::uint32_t parity, unsigned seed) {
        std::minstd_rand random(seed);
        std::uint32_t seen = value.load();
        for (;;) {
            if (seen == stop || seen >= hand_overs)
                return;
            if (seen % 2 == parity) {
                value.store(++seen);
                if (seen >= hand_overs)
                    return;
            }
            seen = parity == 0 ? value.wait_while(seen) : second_waits(value, seen, random);
        }
    };
    std::vector<std::thread> players;
    unsigned seed = 1;
    for (const auto& pair : all)
        for (const std::uint32_t parity : {0u, 1u})
            players.emplace_back(player, std::ref(pair->value), parity, seed++);

    std::atomic<bool> players_done{false};
    std::thread watchdog([&] {
        std::vector<std::uint32_t> last(pairs, 0);
        std::vector<std::chrono::steady_clock::time_point> moved_at(
            pairs, std::chrono::steady_clock::now());
        while (!players_done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (int i = 0; i < pairs; ++i) {
                Pair& pair = *all[static_cast<std::size_t>(i)];
                const std::uint32_t now = pair.value.load();
                if (pair.stalled || now >= hand_overs)
                    continue;
                if (now != last[i]) {
                    last[i] = now;
                    moved_at[i] = std::chrono::steady_clock::now();
                } else if (std::chrono::steady_clock::now() - moved_at[i] > no_move_for) {
                    pair.stalled = true;
                    pair.stalled_at = now;
                    pair.value.store(stop);
                }
            }
        }
    });
    for (std::thread& thread : players)
        thread.join();
    players_done.store(true);
    watchdog.join();
    std::vector<std::uint32_t> stalled;
    for (const auto& pair : all)
        if (pair->stalled)
            stalled.push_back(pair->stalled_at);
    return stalled;
}

std::string listed(const std::vector<std::uint32_t>& stalled) {
    std::string text;
    for (const std::uint32_t at : stalled) {
        text += ' ';
        text += std::to_string(at);
    }
    return text;
}

TEST(WatchedValue, HandOversBackAndForthNeverSleepThroughAMove) {
    const auto stalled =
        stalled_pairs(8, 150000, [](Value& value, std::uint32_t seen, std::minstd_rand&) {
            return value.wait_while(seen);
        });
    EXPECT_TRUE(stalled.empty()) << stalled.size() << " pairs slept, after these hand-overs:"
                                 << listed(stalled);
}

// Where both players sleep, each move comes long after the other one fell
// asleep: a waker takes microseconds to run. Here the second player of each
// pair never sleeps: it looks again and again, and moves a random few
// hundred nanoseconds after it saw the first one's move, while the first is
// on its way from its look to its sleep. Counted after its look, or
// notified without the mutex, or its count looked at before the value is
// stored, the first player sleeps through a move in several pairs here, many
// in the first few thousand hand-overs.
TEST(WatchedValue, MoveMadeAsTheWaiterGoesToSleepWakesIt) {
    const auto stalled =
        stalled_pairs(6, 100000, [](Value& value, std::uint32_t seen, std::minstd_rand& random) {
            std::uint32_t now;
            while ((now = value.load()) == seen) {
            }
            const auto pause = std::chrono::nanoseconds(
                std::uniform_int_distribution<int>(0, 300)(random));
            for (const auto until = std::chrono::steady_clock::now() + pause;
                 std::chrono::steady_clock::now() < until;) {
            }
            return now;
        });
    EXPECT_TRUE(stalled.empty()) << stalled.size() << " pairs slept, after these hand-overs:"
                                 << listed(stalled);
}

}  // namespace
}  // namespace vextrel
