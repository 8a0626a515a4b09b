// Where the read-ahead's threads cannot be built, the run is sequential.
#include "msgbase/read_ahead.h"

namespace vextrel {

struct ReadAhead::Workers {};

ReadAhead::ReadAhead() = default;
ReadAhead::~ReadAhead() = default;

bool ReadAhead::start() {
    return false;
}

void ReadAhead::warm(std::string, std::uint64_t) {}

void ReadAhead::reached(std::uint64_t) {}

}  // namespace vextrel
