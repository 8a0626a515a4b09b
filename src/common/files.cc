/*
 * Keeps one owner for each native handle, so that it is closed once, by close(), by a move
 * assignment or by the destructor, and loops over partial transfers for DataFile's whole reads and
 * writes.
 */
#include "common/files.h"

#include <utility>

#include "common/files_platform.h"

namespace vextrel {
namespace {

constexpr std::intptr_t no_file = -1;

// Moves `size` bytes at offset 0 with `call` (platform::read_at or
// write_at), however many calls it takes; false when one fails or moves
// nothing.
template <typename Bytes, typename Call>
bool transfer_at_start(const FileHandle& handle, Bytes* bytes, std::size_t size, Call call) {
    std::size_t done = 0;
    while (done < size) {
        // If 100 of 256 bytes move, the next call asks for 156 at offset 100.
        const long long count = call(handle.native(), bytes + done, size - done, done);
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

FileHandle::~FileHandle() {
    if (is_open())
        platform::close_file(native_);
}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : native_(std::exchange(other.native_, no_file)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this test, a self-move would close the file it is meant to keep.
    if (this != &other) {
        if (is_open())
            platform::close_file(native_);
        native_ = std::exchange(other.native_, no_file);
    }
    return *this;
}

bool FileHandle::is_open() const {
    return native_ != no_file;
}

bool FileHandle::close() {
    // The handle is given up before the result is known, so the destructor does not close it again
    // after a failure.
    return platform::close_file(std::exchange(native_, no_file));
}

bool DataFile::read_at_start(unsigned char* bytes, std::size_t size) {
    return transfer_at_start(handle_, bytes, size, platform::read_at);
}

bool DataFile::write_at_start(const unsigned char* bytes, std::size_t size) {
    // On false, the leading bytes may already be overwritten.
    return transfer_at_start(handle_, bytes, size, platform::write_at);
}

}  // namespace vextrel
