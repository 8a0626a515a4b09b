// Puts files out of the system's cache, as they are on an installation
// whose areas have not been touched since the last run, and tells whether
// a file's first bytes are cached. The cases of cold runs need a disk file
// system for this: on tmpfs nothing can leave the cache.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace vextrel::testing {

/// Writes `name` out and drops its pages from the cache.
inline bool evict_from_cache(const std::string& name) {
    const int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    const bool evicted = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    return evicted;
}

/// True when the first page of `name` is in the cache. mincore looks
/// without reading: a read, even one that must not wait, would start
/// fetching the page.
inline bool first_page_is_cached(const std::string& name) {
    const int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    const long page = sysconf(_SC_PAGESIZE);
    void* mapped = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED)
        return false;
    unsigned char resident = 0;
    const bool cached = mincore(mapped, static_cast<std::size_t>(page), &resident) != 0 ||
                        (resident & 1) != 0;
    munmap(mapped, static_cast<std::size_t>(page));
    return cached;
}

/// Evicts `name` and tells whether it really left the cache.
inline bool make_cold(const std::string& name) {
    return evict_from_cache(name) && !first_page_is_cached(name);
}

}  // namespace vextrel::testing
