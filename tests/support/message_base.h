// Message bases as the suites need them: data files whose 256-byte header
// passes the check that the message-base library makes before it opens a
// base, and the change a tosser makes to one.
#pragma once

#include <cstddef>
#include <string>

#include "msgbase/header_fields.h"
#include "temp_dir.h"

namespace vextrel::testing {


/// The value stored little-endian over `width` bytes at `offset`.
inline unsigned long le_value(const std::string& bytes, std::size_t offset, std::size_t width) {
    unsigned long value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

/// A message base of `size` bytes (256 or more) holding a few messages.
/// The fields that the check reads are those of a real base; every other
/// byte, in the header and after it, follows a pattern of `seed`, so that
/// a stray or shifted write shows.
inline std::string message_base(std::size_t size, unsigned seed = 1) {
    using namespace header_field;
    const unsigned long count = 1 + seed % 40;
    const unsigned long end = size;
    std::string bytes = patterned_bytes(size, seed);
    store_le(bytes, length, 256, 2);
    store_le(bytes, messages, count, 4);
    store_le(bytes, highest, count, 4);
    store_le(bytes, uid, count + 1 + seed % 5, 4);
    store_le(bytes, begin_frame, 256, 4);
    store_le(bytes, last_frame, 256 + (end - 256) / 2, 4);
    store_le(bytes, free_frame, 0, 4);
    store_le(bytes, last_free_frame, 0, 4);
    store_le(bytes, end_frame, end, 4);
    return bytes;
}

/// A new, empty base as the library creates it: the header alone, no
/// messages, and nothing but zeros besides its length and its end.
inline std::string empty_message_base() {
    using namespace header_field;
    std::string bytes(256, '\0');
    store_le(bytes, length, 256, 2);
    store_le(bytes, end_frame, 256, 4);
    return bytes;
}

/// `base` after a tosser has added a message: one message more, the
/// highest message with it, and the next message's uid.
inline std::string with_message_tossed(std::string base) {
    using namespace header_field;
    for (const std::size_t field : {messages, highest, uid})
        store_le(base, field, le_value(base, field, 4) + 1, 4);
    return base;
}

}  // namespace vextrel::testing
