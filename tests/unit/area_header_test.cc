/*
 * Checks how an area's limits (max, skip and days) get into the header of its data file. The first
 * cases work in memory: patching a header block, judging whether a block is a message base's
 * header, and sorting system errors into lock outcomes. The fixture's cases then write a patterned
 * base into a temporary directory, run the update on it and compare the whole file with the
 * expected bytes, so that a stray write fails as surely as a wrong field. What stands in the way
 * of the update is staged per platform: an open handle on Windows; devices, a FIFO and a forked
 * lock holder elsewhere.
 */
#include "msgbase/area_header.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "msgbase/header_lock.h"
#include "message_base.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "hold_lock.h"
#endif

namespace vextrel {
namespace {

// The limits come in the order max, skip, days, the same as in with_limits, so that a row's
// numbers can go to both unchanged. The tag is copied with no length check and must fit echotag
// with its final zero.
AreaSettings area_at(const std::string& path, std::uint32_t max, std::uint32_t skip,
                     std::uint16_t days, const char* echotag = "MY.ECHO") {
    AreaSettings area;
    area.max = max;
    area.skip = skip;
    area.days = days;
    std::strcpy(area.echotag, echotag);
    area.path = path;
    return area;
}

// Each call makes its own RunFiles, so nothing carries over from one update to the next within a
// test.
UpdateResult update(const AreaSettings& area,
                    std::chrono::milliseconds lock_wait = default_header_lock_wait) {
    RunFiles files;
    files.lock_wait = lock_wait;
    return update_area_header(area, 0, files);
}

TEST(PatchAreaHeader, StoresLittleEndianFieldsAndNothingElse) {
    unsigned char header[area_header_size];
    // 0xEE occurs in none of the ten value bytes below, so an untouched byte can't pass for a
    // written one.
    std::memset(header, 0xEE, sizeof header);
    // All ten bytes of the three values differ, which makes swapped fields or a swapped byte order
    // show.
    patch_area_header(header, area_at("p", 0x11223344u, 0xA1B2C3D4u, 0xBEEF));

    unsigned char expect[area_header_size];
    std::memset(expect, 0xEE, sizeof expect);
    const unsigned char skip[] = {0xD4, 0xC3, 0xB2, 0xA1};
    const unsigned char max[] = {0x44, 0x33, 0x22, 0x11};
    const unsigned char days[] = {0xEF, 0xBE};
    // The offsets of the file format, written out here rather than taken
    // from the table of fields, so that a wrong table fails.
    std::memcpy(expect + 12, skip, sizeof skip);
    // max fills bytes 124 to 127 and days follows directly at 128 and 129. If days were stored
    // four bytes wide, it would overwrite the 0xEE at 130 and 131 and fail the comparison.
    std::memcpy(expect + 124, max, sizeof max);
    std::memcpy(expect + 128, days, sizeof days);
    EXPECT_EQ(0, std::memcmp(header, expect, sizeof header));
}

// The header as the check reads it: a 256-byte block.
bool passes(const std::string& bytes) {
    // The copy takes area_header_size bytes unchecked, so `bytes` must hold at least that many.
    unsigned char header[area_header_size];
    std::memcpy(header, bytes.data(), sizeof header);
    return is_message_base_header(header);
}

TEST(IsMessageBaseHeader, TakesWhatTheMessageBaseLibraryOpens) {
    using testing::with_le;
    namespace field = header_field;
    // With the default seed this base has 2 messages, next uid 4, a last frame at 2176 and its end
    // at 4096. It passes as it stands, so a row that changes one field tests that field.
    const std::string base = testing::message_base(4096);
    // Counts of `messages`, with the next uid `uid`.
    const auto counted = [&](unsigned long messages, unsigned long uid) {
        // The highest message is set along with the count because the check refuses a base where
        // they differ; the uid then decides the result.
        return with_le(with_le(with_le(base, field::messages, messages, 4), field::highest,
                               messages, 4),
                       field::uid, uid, 4);
    };
    struct Row {
        const char* name;
        std::string header;
        bool passes;
    };
    // Most limits are tried on both sides. The count may be at most the next uid plus one: with
    // uid 9, 10 messages pass, with uid 8 they don't. That sum is 32 bits wide, so uid 0xFFFFFFFF
    // gives 0 and even one message is too many. The text row reads as a header length of 0x7474,
    // or 29812, far above 1023.
    std::vector<Row> rows = {
        {"a base with messages", base, true},
        {"a new, empty base", testing::empty_message_base(), true},
        // The length of the header.
        {"length 255", with_le(base, field::length, 255, 2), false},
        {"length 1023", with_le(base, field::length, 1023, 2), true},
        {"length 1024", with_le(base, field::length, 1024, 2), false},
        // The counts.
        {"highest message differs", with_le(base, field::highest, 5, 4), false},
        {"a million messages", counted(1000000, 1000000), true},
        {"more than a million", counted(1000001, 1000001), false},
        {"one more than the next uid", counted(10, 9), true},
        {"two more than the next uid", counted(10, 8), false},
        // The next uid plus one wraps around to 0.
        {"no message below a wrapped uid", counted(0, 0xFFFFFFFFu), true},
        {"a message above a wrapped uid", counted(1, 0xFFFFFFFFu), false},
        // The frames.
        {"no end frame", with_le(base, field::end_frame, 0, 4), false},
        {"text", std::string(256, 't'), false},
        {"zeros", std::string(256, '\0'), false},
    };
    // The base ends at 4096, and a frame may equal the end but not exceed it. One frame changes
    // per row, so each is compared with the end by itself: a begin frame of 4096 passes although
    // the last frame is still 2176.
    for (const std::size_t frame :
         {field::begin_frame, field::last_frame, field::free_frame, field::last_free_frame}) {
        rows.push_back({"frame at the end", with_le(base, frame, 4096, 4), true});
        rows.push_back({"frame past the end", with_le(base, frame, 4097, 4), false});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(passes(row.header), row.passes);
    }
}

TEST(LockAttemptAfterError, OnlyNoLocksAtAllLetsTheUpdateGoOnUnlocked) {
    struct Row {
        // Wide enough for a Windows error code as well as an errno value.
        unsigned long error;
        LockAttempt attempt;
    };
    // POSIX lets fcntl report a conflicting lock as either EACCES or EAGAIN, so both must count as
    // held elsewhere.
    const Row rows[] = {
#ifdef _WIN32
        {ERROR_LOCK_VIOLATION, LockAttempt::held_elsewhere},
        {ERROR_IO_PENDING, LockAttempt::held_elsewhere},
        {ERROR_NOT_SUPPORTED, LockAttempt::unsupported},
        {ERROR_INVALID_FUNCTION, LockAttempt::unsupported},
        {ERROR_ACCESS_DENIED, LockAttempt::failed},
        {ERROR_NETWORK_BUSY, LockAttempt::failed},
        {ERROR_INVALID_PARAMETER, LockAttempt::failed},
#else
        {EACCES, LockAttempt::held_elsewhere},
        {EAGAIN, LockAttempt::held_elsewhere},
        {ENOSYS, LockAttempt::unsupported},
        {EOPNOTSUPP, LockAttempt::unsupported},
        {ENOTSUP, LockAttempt::unsupported},
        // A file server whose lock service is down, and an answer nobody
        // expects: the tosser's lock fails there too.
        {ENOLCK, LockAttempt::failed},
        {EINVAL, LockAttempt::failed},
        {EBADF, LockAttempt::failed},
        {EIO, LockAttempt::failed},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(lock_attempt_after_error(row.error), row.attempt);
    }
}

// GoogleTest builds a new fixture for each test, so each starts with an empty directory that is
// removed when it ends.
class UpdateAreaHeader : public ::testing::Test {
  protected:
    testing::TempDir dir;
};

TEST_F(UpdateAreaHeader, WritesTheThreeFieldsAndNothingElse) {
    struct Row {
        std::size_t file_size;  // 256: the header alone
        std::uint32_t max, skip;
        std::uint16_t days;
    };
    // The 256-byte base has its begin, last and end frames all at 256, the tightest header that
    // still passes. The last row stores the largest max and days that their types hold, and the
    // zero row expects zeros to be written like other values.
    const Row rows[] = {
        {4096, 200, 5, 30},
        {256, 0, 0, 0},
        {300, 4294967295u, 12345, 65535},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file_size);
        const std::string before = testing::message_base(row.file_size);
        testing::write_file(dir / "myecho.SQD", before);
        EXPECT_EQ(update(area_at(dir / "myecho", row.max, row.skip, row.days)),
                  UpdateResult::updated);
        EXPECT_EQ(testing::read_file(dir / "myecho.SQD"),
                  testing::with_limits(before, row.max, row.skip, row.days));
    }
}

TEST_F(UpdateAreaHeader, FindsADataFileStoredInAnotherCase) {
    const std::string before = testing::message_base(512);
    testing::write_file(dir / "MyEcho.sqd", before);
    EXPECT_EQ(update(area_at(dir / "MYECHO", 1, 2, 3)), UpdateResult::updated);
    // Read back under the stored name: where case matters, an update that made a new MYECHO.SQD
    // would leave this file unchanged and fail here.
    EXPECT_EQ(testing::read_file(dir / "MyEcho.sqd"), testing::with_limits(before, 1, 2, 3));
}

TEST_F(UpdateAreaHeader, FailuresNameThePathAndLeaveTheFileAlone) {
    struct Row {
        const char* name;
        std::string file_bytes;  // empty: no file
        bool as_directory;
        UpdateResult result;
    };
    // The short file is a good base less its last header byte, so its size alone is at fault. The
    // text is long enough but fails the header check. The last row puts a directory under the data
    // file's name, which counts as no file found.
    const Row rows[] = {
        {"missing", "", false, UpdateResult::not_found},
        {"short", testing::message_base(256).substr(0, 255), false, UpdateResult::not_read},
        {"text", std::string(600, 't'), false, UpdateResult::not_read},
        {"empty", std::string(), true, UpdateResult::not_found},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string data_name = dir / (std::string(row.name) + ".SQD");
        if (row.as_directory) {
            std::filesystem::create_directory(data_name);
        } else if (!row.file_bytes.empty()) {
            testing::write_file(data_name, row.file_bytes);
        }

        EXPECT_EQ(update(area_at(dir / row.name, 1, 2, 3)), row.result);
        if (!row.as_directory && !row.file_bytes.empty()) {
            EXPECT_EQ(testing::read_file(data_name), row.file_bytes);
        }
    }
}

TEST_F(UpdateAreaHeader, PathLongerThan255IsNeverCut) {
    // Cut to 255 characters, this path would name the file beside it.
    const std::string folder = dir / std::string(200, 'd');
    // The folder uses up 200 characters so that the cut falls within the run of f's and leaves a
    // name short enough to create. With a directory of 19 characters, as /tmp/vextrel-XXXXXX, 221
    // come before the first f and the cut keeps 34 of them.
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/" + std::string(300, 'f');
    const std::string cut_path = path.substr(0, 255);
    // The decoy is a valid base, so an update that did cut the path would succeed and change it.
    const std::string decoy = testing::message_base(512);
    testing::write_file(cut_path + ".SQD", decoy);

    EXPECT_EQ(update(area_at(path, 1, 2, 3)), UpdateResult::not_found);
    EXPECT_EQ(testing::read_file(cut_path + ".SQD"), decoy);
}

#ifdef _WIN32
// Closes `file` after `milliseconds`, on a thread of its own.
class LateClose {
  public:
    // Takes over `file`: the caller must not close it as well. The thread gets a pointer to this
    // object, hence no copies, and starts after the two members it reads are set.
    LateClose(HANDLE file, DWORD milliseconds) : file_(file), milliseconds_(milliseconds) {
        thread_ = CreateThread(nullptr, 0, &LateClose::run, this, 0, nullptr);
    }
    // Waits for the thread, which still reads the members; once the object is gone, the handle is
    // closed.
    ~LateClose() {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    LateClose(const LateClose&) = delete;
    LateClose& operator=(const LateClose&) = delete;

  private:
    static DWORD WINAPI run(void* self) {
        auto* late = static_cast<LateClose*>(self);
        Sleep(late->milliseconds_);
        CloseHandle(late->file_);
        return 0;
    }

    HANDLE file_;
    DWORD milliseconds_;
    HANDLE thread_;
};

TEST_F(UpdateAreaHeader, WaitsForANodeThatHoldsTheBaseWithoutSharingIt) {
    const std::string name = dir / "held.SQD";
    const std::string before = testing::message_base(512);
    testing::write_file(name, before);
    // As a node that opened the base and lets nobody else write it.
    const auto hold = [&] {
        // Sharing for reading alone makes other opens for writing fail while this handle lives,
        // yet read_file still works.
        return CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE held = hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The handle outlasts the 300 ms wait, so the update has to give up.
    EXPECT_EQ(update(area_at(dir / "held", 7, 8, 9), std::chrono::milliseconds(300)),
              UpdateResult::not_locked);
    EXPECT_EQ(testing::read_file(name), before);
    CloseHandle(held);

    held = hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    {
        // The default wait must be longer than these 500 ms for the update to succeed.
        const LateClose late(held, 500);
        EXPECT_EQ(update(area_at(dir / "held", 7, 8, 9)), UpdateResult::updated);
    }
    EXPECT_EQ(testing::read_file(name), testing::with_limits(before, 7, 8, 9));
}
#else
// Devices, FIFOs and a lock holder in another process, the POSIX way. On
// Windows the end-to-end suite covers device names and the lock.

TEST_F(UpdateAreaHeader, OnlyARegularFileIsADataFile) {
    // /dev/zero would give a header of zeros and take the write; a FIFO
    // would never answer a read.
    for (const char* device : {"/dev/zero", "/dev/full", "/dev/null"}) {
        SCOPED_TRACE(device);
        std::filesystem::create_symlink(device, dir / "device.SQD");
        EXPECT_EQ(update(area_at(dir / "device", 1, 2, 3)), UpdateResult::not_read);
        // create_symlink fails on a name that exists, so the link goes before the next device.
        std::filesystem::remove(dir / "device.SQD");
    }
    ASSERT_EQ(mkfifo((dir / "fifo.SQD").c_str(), 0666), 0);
    EXPECT_EQ(update(area_at(dir / "fifo", 1, 2, 3)), UpdateResult::not_read);
    // A symlink to a regular file is one.
    const std::string before = testing::message_base(512);
    testing::write_file(dir / "real.SQD", before);
    std::filesystem::create_symlink("real.SQD", dir / "link.SQD");
    EXPECT_EQ(update(area_at(dir / "link", 1, 2, 3)), UpdateResult::updated);
    // Read through the real name, to show that the update wrote to the link's target and did not
    // replace the link.
    EXPECT_EQ(testing::read_file(dir / "real.SQD"), testing::with_limits(before, 1, 2, 3));
}

// Another process holds the header lock of `name` until release() is called.
class LockHolder {
  public:
    // The holder has to be a separate process: fcntl locks belong to a process, and one held by
    // the test itself would not stop its own update. The child reports 'y' or 'n' through `held`
    // once its attempt is over, then blocks on `go`, keeping the lock until a byte arrives.
    explicit LockHolder(const std::string& name) {
        int held[2];
        int go[2];
        if (pipe(held) != 0 || pipe(go) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            char byte = testing::take_header_lock(name) >= 0 ? 'y' : 'n';
            if (write(held[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
                _exit(1);
            // Ends the child here, without running the rest of the test a second time or flushing
            // output buffers copied by the fork. Its exit closes the descriptor and so releases
            // the lock.
            _exit(0);
        }
        // With the parent's copy of the write end closed, a child that dies early gives end of
        // file: poll returns, read yields 0 and locked_ stays false.
        close(held[1]);
        close(go[0]);
        // A holder that cannot take its lock must not hang the suite.
        pollfd ready{held[0], POLLIN, 0};
        char byte = 'n';
        locked_ = poll(&ready, 1, 10000) == 1 && read(held[0], &byte, 1) == 1 && byte == 'y';
        close(held[0]);
        release_fd_ = go[1];
    }
    // Covers a test that stops at a failed ASSERT before it calls release().
    ~LockHolder() { release(); }

    bool locked() const { return locked_; }

    // May be called twice: release_fd_ is -1 after the first call, so the destructor then does
    // nothing.
    void release() {
        if (release_fd_ < 0)
            return;
        // The byte is needed, as closing the pipe would not wake the child: it holds a copy of the
        // write end itself and would see no end of file.
        const char byte = 'x';
        (void)!write(release_fd_, &byte, 1);
        close(release_fd_);
        release_fd_ = -1;
        // A child without the lock may still be waiting for it and never read the byte; unless
        // killed, it would block waitpid.
        if (!locked_)
            kill(pid_, SIGKILL);
        // Once this returns the child has exited and its lock is gone, so an update may follow at
        // once.
        waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

TEST_F(UpdateAreaHeader, LockHeldElsewhereLeavesTheFileUntouched) {
    const std::string before = testing::message_base(512);
    testing::write_file(dir / "busy.SQD", before);
    const std::chrono::milliseconds short_wait(100);

    // Made after the file is written, since the holder opens the file without creating it.
    LockHolder holder(dir / "busy.SQD");
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(update(area_at(dir / "busy", 7, 8, 9), short_wait), UpdateResult::not_locked);
    EXPECT_EQ(testing::read_file(dir / "busy.SQD"), before);

    holder.release();
    // The same short wait is enough now, which shows that the lock alone caused the refusal above.
    EXPECT_EQ(update(area_at(dir / "busy", 7, 8, 9), short_wait), UpdateResult::updated);
    EXPECT_EQ(testing::read_file(dir / "busy.SQD"), testing::with_limits(before, 7, 8, 9));
}

#endif  // _WIN32

}  // namespace
}  // namespace vextrel
