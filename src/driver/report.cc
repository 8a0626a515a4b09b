#include "driver/report.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <exception>
#include <utility>

#include "common/files.h"

namespace vextrel {
namespace {

constexpr std::size_t longest_number = 20;  // the digits of the largest unsigned long

// Writes `count` blanks at `at`; returns the end.
char* blanks(char* at, std::ptrdiff_t count) {
    for (; count > 0; --count)
        *at++ = ' ';
    return at;
}

// Writes `value` at `at` right-aligned in four columns, or in as many as it
// needs, as printf's "%4lu" does; returns the end.
char* number(char* at, unsigned long value) {
    char digits[longest_number];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    at = blanks(at, 4 - (end - digits));
    return std::copy(static_cast<const char*>(digits), end, at);
}

}  // namespace

Report::Report(std::FILE* out, std::FILE* err) : out_(out), err_(err) {
    // Each batch goes out as one write of whole lines (on Windows the C
    // library may cut it in pieces of about a kilobyte as it turns line
    // feeds into CR LF), never as blocks of the C library's own that end
    // in the middle of a line.
    std::setvbuf(out_, nullptr, _IONBF, 0);
}

Report::~Report() {
    (void)flush();
}

void Report::invalid_command_line() {
    std::fputs("\nInvalid parameter on command line !\n\n", err_);
}

void Report::banner() {
    char text[200];
    const int size = std::snprintf(
        text, sizeof text,
        "\n\nVextrel ver. %01d.%02d - writes Squish area limits into message base headers\n\n\n"
        " Max Skip Days Echotag                   Path\n\n",
        VEXTREL_VERSION_MAJOR, VEXTREL_VERSION_MINOR);
    put(text, static_cast<std::size_t>(size));
    {
        std::unique_lock<sync::mutex> hold(mutex_);
        write_waiting(hold);
        waiting_.reserve(2 * batch_bytes);
        writing_.reserve(2 * batch_bytes);
    }
    // The writer gets a small stack, as the update threads do. Where no
    // thread starts, send() writes.
    for (const std::size_t stack_bytes : {thread_stack_bytes, larger_thread_stack_bytes}) {
        set_thread_stack_size(stack_bytes);
        try {
            writer_ = sync::thread(&Report::write_in_batches, this);
            break;
        } catch (const std::exception&) {  // no thread or no memory
        }
    }
}

void Report::area(const AreaSettings& area, UpdateResult result) {
    const char* message = nullptr;
    switch (result) {
    case UpdateResult::updated:
    {
        // The line of the format "%4lu %4lu %4u %-25s %s\n". It is put
        // together here because printf's reading of the format took a tenth
        // of a run over cached files.
        char line[3 * (longest_number + 1) + echotag_size + 1];
        char* at = number(line, area.max);
        *at++ = ' ';
        at = number(at, area.skip);
        *at++ = ' ';
        at = number(at, area.days);
        *at++ = ' ';
        const std::size_t tag_length = std::strlen(area.echotag);
        at = std::copy(area.echotag, area.echotag + tag_length, at);
        at = blanks(at, 25 - static_cast<std::ptrdiff_t>(tag_length));
        *at++ = ' ';
        put_line(line, static_cast<std::size_t>(at - line), area.path);
        return;
    }
    case UpdateResult::not_found:
        message = "Error: cannot find ";
        break;
    case UpdateResult::not_read:
        message = "Error: cannot read ";
        break;
    case UpdateResult::not_written:
        message = "Error: cannot write ";
        break;
    case UpdateResult::not_locked:
        message = "Error: cannot lock ";
        break;
    case UpdateResult::out_of_descriptors:
        // The run ends with out_of_memory() instead.
        return;
    }
    put_line(message, std::strlen(message), area.path);
}

void Report::send() {
    std::unique_lock<sync::mutex> hold(mutex_);
    if (!writer_.joinable())
        write_waiting(hold);
}

void Report::config_not_opened(const std::string& name) {
    put_line("Error: Cannot open ", std::strlen("Error: Cannot open "), name);
}

void Report::config_not_read(const std::string& name) {
    put_line("Error: cannot read ", std::strlen("Error: cannot read "), name);
}

void Report::done() {
    put("\ndone.\n");
}

void Report::out_of_memory() {
    put("Out of memory\n");
}

bool Report::flush() {
    stop_writer();
    std::unique_lock<sync::mutex> hold(mutex_);
    write_waiting(hold);
    return !failed_ && std::fflush(out_) == 0 && std::ferror(out_) == 0;
}

void Report::report_not_written() {
    std::fputs("Error: cannot write standard output\n", err_);
}

void Report::put(const char* text) {
    put(text, std::strlen(text));
}

void Report::put_line(const char* head, std::size_t head_size, const std::string& tail) {
    const std::size_t size = head_size + tail.size() + 1;
    std::unique_lock<sync::mutex> hold(mutex_);
    if (size > batch_bytes) {
        // Too long to hold: written here, once the lines before it are.
        taken_.wait(hold, [this] { return !writer_busy_; });
        write_waiting(hold);
        const bool written = write_out(head, head_size) && write_out(tail.data(), tail.size()) &&
                             write_out("\n", 1);
        failed_ = failed_ || !written;
        return;
    }
    make_room(hold, size);
    waiting_.append(head, head_size);
    waiting_.append(tail);
    waiting_.push_back('\n');
    after_putting(size);
}

void Report::put(const char* text, std::size_t size) {
    std::unique_lock<sync::mutex> hold(mutex_);
    make_room(hold, size);
    waiting_.append(text, size);
    after_putting(size);
}

void Report::make_room(std::unique_lock<sync::mutex>& hold, std::size_t size) {
    if (waiting_.size() + size <= 2 * batch_bytes)
        return;
    // A reader that takes the report slowly: the writer is still writing
    // the lines before these. Without one, this thread writes them.
    if (writer_.joinable() && !stopping_)
        taken_.wait(hold, [&] { return stopping_ || waiting_.size() + size <= 2 * batch_bytes; });
    if (waiting_.size() + size > 2 * batch_bytes)
        write_waiting(hold);
}

void Report::after_putting(std::size_t size) {
    if (waiting_.size() == size)
        first_waiting_since_ = Clock::now();
    if ((waiting_.size() == size && writer_idle_) ||
        (waiting_.size() >= batch_bytes && !writer_busy_))
        wake_writer_.notify_one();
}

void Report::write_waiting(std::unique_lock<sync::mutex>& hold) {
    (void)hold;
    if (waiting_.empty())
        return;
    failed_ = !write_out(waiting_.data(), waiting_.size()) || failed_;
    waiting_.clear();
}

bool Report::write_out(const char* text, std::size_t size) {
    return std::fwrite(text, 1, size, out_) == size;
}

void Report::write_in_batches() {
    std::unique_lock<sync::mutex> hold(mutex_);
    for (;;) {
        writer_idle_ = true;
        wake_writer_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
        writer_idle_ = false;
        if (waiting_.empty())
            return;  // stopping, with everything written
        // The lines that come within batch_time of the first go with it.
        const Clock::time_point until = first_waiting_since_ + batch_time;
        while (!stopping_ && waiting_.size() < batch_bytes && Clock::now() < until)
            (void)wake_writer_.wait_until(hold, until);
        writing_.swap(waiting_);
        writer_busy_ = true;
        hold.unlock();
        const bool written = write_out(writing_.data(), writing_.size());
        writing_.clear();
        hold.lock();
        writer_busy_ = false;
        failed_ = failed_ || !written;
        taken_.notify_all();
    }
}

void Report::stop_writer() {
    if (!writer_.joinable())
        return;
    {
        const std::lock_guard<sync::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_writer_.notify_one();
    taken_.notify_all();
    writer_.join();
}

}  // namespace vextrel
