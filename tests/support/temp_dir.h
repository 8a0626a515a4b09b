// A scoped temporary directory and small file helpers for tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#ifdef _WIN32
#include <random>
#else
#include <unistd.h>
#endif

#include "msgbase/header_fields.h"

namespace vextrel::testing {

class TempDir {
  public:
    TempDir() {
#ifdef _WIN32
        // Windows has no mkdtemp: a random name that is not yet taken.
        std::random_device seed;
        std::mt19937 pick(seed());
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const auto candidate = std::filesystem::temp_directory_path() /
                                   ("vextrel-" + std::to_string(pick()));
            if (std::filesystem::create_directory(candidate))
                path_ = candidate;
        }
        if (path_.empty())
            throw std::runtime_error("no temporary directory could be made");
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "vextrel-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
#endif
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(name).parent_path());
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + name);
}

/// `prefix` with `number` after it, as "f12". GCC 12 at -O3 warns, wrongly,
/// of overlapping copies in "f" + std::to_string(n), and warnings are errors.
inline std::string numbered(const std::string& prefix, long long number) {
    std::string name = prefix;
    name += std::to_string(number);
    return name;
}

/// All that has been written to `file`, a temporary file open for writing
/// and reading.
inline std::string contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char chunk[512];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, n);
    return text;
}

inline std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in)
        return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Bytes that differ from one offset to the next, so a shifted or stray
/// write shows.
inline std::string patterned_bytes(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1u;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

/// Stores `value` little-endian over `width` bytes at `offset`, in place:
/// the field never moves the bytes around it.
inline void store_le(std::string& bytes, std::size_t offset, unsigned long value,
                     std::size_t width) {
    if (offset > bytes.size() || width > bytes.size() - offset)
        throw std::out_of_range("store_le: field past the end of the bytes");
    for (std::size_t i = 0; i < width; ++i)
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
}

/// `bytes` with `value` stored little-endian over `width` bytes at `offset`.
inline std::string with_le(std::string bytes, std::size_t offset, unsigned long value,
                           std::size_t width) {
    store_le(bytes, offset, value, width);
    return bytes;
}

/// The header bytes a run leaves for skip, max and days.
inline std::string with_limits(std::string bytes, unsigned long max, unsigned long skip,
                               unsigned long days) {
    store_le(bytes, header_field::skip, skip, 4);
    store_le(bytes, header_field::max, max, 4);
    store_le(bytes, header_field::days, days, 2);
    return bytes;
}

}  // namespace vextrel::testing
