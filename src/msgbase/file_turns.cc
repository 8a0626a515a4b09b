#include "msgbase/file_turns.h"

namespace vextrel {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

FileTurns::FileTurns(std::size_t areas_in_hand)
    : areas_in_hand_(areas_in_hand), turns_(std::make_unique<Turn[]>(areas_in_hand)) {}

void FileTurns::publish(std::uint64_t position, const FileIdentity& file) {
    Turn& own = turn(position);
    own.volume.store(file.volume, std::memory_order_relaxed);
    own.file.store(file.file, std::memory_order_relaxed);
    own.stage.store(position * 3 + published);
}

void FileTurns::finish(std::uint64_t position) {
    Turn& own = turn(position);
    own.stage.store(position * 3 + finished);
    // Of two areas that finish side by side, the later one to look sees the
    // other finished: each stores its stage before it looks.
    std::uint64_t earliest = finished_before_.load();
    while (turn(earliest).stage.load() >= earliest * 3 + finished) {
        if (finished_before_.compare_exchange_weak(earliest, earliest + 1))
            ++earliest;
    }
}

Clock::duration FileTurns::take_turn(std::uint64_t position, const FileIdentity& file) {
    std::uint64_t earliest = finished_before_.load();
    if (position >= areas_in_hand_ && earliest < position - areas_in_hand_ + 1)
        earliest = position - areas_in_hand_ + 1;
    Clock::time_point started{};
    const auto wait_while_at = [&](Turn& other, std::uint64_t& stage) {
        if (started == Clock::time_point{})
            started = Clock::now();
        stage = other.stage.wait_while(stage);
    };
    for (std::uint64_t earlier = earliest; earlier < position; ++earlier) {
        Turn& other = turn(earlier);
        std::uint64_t stage = other.stage.load();
        while (stage < earlier * 3 + published)
            wait_while_at(other, stage);
        if (stage != earlier * 3 + published)
            continue;
        const FileIdentity theirs{other.volume.load(std::memory_order_relaxed),
                                  other.file.load(std::memory_order_relaxed)};
        // A file published again as the area starts over in a new base may
        // be read half old, half new: that costs at most a needless wait.
        if (theirs != file)
            continue;
        while (stage == earlier * 3 + published)
            wait_while_at(other, stage);
    }
    return started == Clock::time_point{} ? Clock::duration::zero() : Clock::now() - started;
}

}  // namespace vextrel
