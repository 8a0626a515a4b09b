#include "common/watched_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vextrel {
namespace {

// Pairs of threads hand a number back and forth, each waiting for the
// other's move: a notification lost between a waiter's look and its sleep
// leaves both of a pair asleep for good. The loss takes a window of
// nanoseconds, so many pairs make many hand-overs at once. A watchdog that
// sees a pair make no move for many seconds, where a healthy hand-over takes
// microseconds, fails the case and then stores the value once more, which
// wakes a sleeper whatever was lost, so that the case ends instead of hanging.
TEST(WatchedValue, HandOversBackAndForthNeverSleepThroughAMove) {
    constexpr int pairs = 8;
    constexpr std::uint32_t hand_overs = 150000;  // for each pair
    constexpr std::uint32_t stop = ~std::uint32_t{0};
    constexpr auto no_move_for = std::chrono::seconds(20);
    struct Pair {
        WatchedValue<std::uint32_t> value{0};
        std::uint32_t stalled_at = 0;  // written by the watchdog alone
        bool stalled = false;          // likewise
    };
    std::vector<std::unique_ptr<Pair>> all;
    for (int i = 0; i < pairs; ++i)
        all.push_back(std::make_unique<Pair>());

    // Each player of a pair moves the value on from the numbers of its parity.
    const auto player = [](WatchedValue<std::uint32_t>& value, std::uint32_t parity) {
        std::uint32_t seen = value.load();
        for (;;) {
            if (seen == stop || seen >= hand_overs)
                return;
            if (seen % 2 == parity) {
                value.store(++seen);
                if (seen >= hand_overs)
                    return;
            }
            seen = value.wait_while(seen);
        }
    };
    std::vector<std::thread> players;
    for (const auto& pair : all)
        for (const std::uint32_t parity : {0u, 1u})
            players.emplace_back(player, std::ref(pair->value), parity);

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
    for (const auto& pair : all)
        EXPECT_FALSE(pair->stalled) << "both threads slept after " << pair->stalled_at
                                    << " hand-overs";
}

}  // namespace
}  // namespace vextrel
