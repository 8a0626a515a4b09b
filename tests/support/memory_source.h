// A configuration held in memory, for the suites and the fuzz targets.
#pragma once

#include <cstddef>
#include <cstring>

#include "config/line_reader.h"

namespace vextrel::testing {

/// The `size` bytes at `bytes`, which must outlive the source. With
/// `fail_after` less than `size`, it delivers that many bytes and then
/// reports a read error.
class MemorySource : public ByteSource {
  public:
    MemorySource(const void* bytes, std::size_t size,
                 std::size_t fail_after = static_cast<std::size_t>(-1))
        : next_(static_cast<const unsigned char*>(bytes)),
          left_(fail_after < size ? fail_after : size),
          fails_(fail_after < size) {}

    bool read(unsigned char* bytes, std::size_t size, std::size_t& count) override {
        if (left_ == 0 && fails_)
            return false;
        count = size < left_ ? size : left_;
        std::memcpy(bytes, next_, count);
        next_ += count;
        left_ -= count;
        return true;
    }

  private:
    const unsigned char* next_;
    std::size_t left_;  // bytes still to deliver
    bool fails_;        // a read error follows them
};

}  // namespace vextrel::testing
