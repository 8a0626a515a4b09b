// Windows runs without the read-ahead: mingw-w64's win32 thread model has
// no std::thread, and Windows does not tell whether a read found its bytes
// in the cache.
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
