#include "msgbase/area_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "msgbase/header_lock.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "hold_lock.h"
#endif

namespace vextrel {
namespace {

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

UpdateResult update(const AreaSettings& area,
                    std::chrono::milliseconds lock_wait = default_header_lock_wait) {
    NameLookup names;
    bool from_disk = false;
    return update_area_header(area, names, lock_wait, from_disk);
}

TEST(PatchAreaHeader, StoresLittleEndianFieldsAndNothingElse) {
    unsigned char header[area_header_size];
    std::memset(header, 0xEE, sizeof header);
    patch_area_header(header, area_at("p", 0x11223344u, 0xA1B2C3D4u, 0xBEEF));

    unsigned char expect[area_header_size];
    std::memset(expect, 0xEE, sizeof expect);
    const unsigned char skip[] = {0xD4, 0xC3, 0xB2, 0xA1};
    const unsigned char max[] = {0x44, 0x33, 0x22, 0x11};
    const unsigned char days[] = {0xEF, 0xBE};
    std::memcpy(expect + 12, skip, sizeof skip);
    std::memcpy(expect + 124, max, sizeof max);
    std::memcpy(expect + 128, days, sizeof days);
    EXPECT_EQ(0, std::memcmp(header, expect, sizeof header));
}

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
    const Row rows[] = {
        {4096, 200, 5, 30},
        {256, 0, 0, 0},
        {300, 4294967295u, 12345, 65535},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file_size);
        const std::string before = testing::patterned_bytes(row.file_size);
        testing::write_file(dir / "myecho.SQD", before);
        EXPECT_EQ(update(area_at(dir / "myecho", row.max, row.skip, row.days)),
                  UpdateResult::updated);
        EXPECT_EQ(testing::read_file(dir / "myecho.SQD"),
                  testing::with_limits(before, row.max, row.skip, row.days));
    }
}

TEST_F(UpdateAreaHeader, FindsADataFileStoredInAnotherCase) {
    const std::string before = testing::patterned_bytes(512);
    testing::write_file(dir / "MyEcho.sqd", before);
    EXPECT_EQ(update(area_at(dir / "MYECHO", 1, 2, 3)), UpdateResult::updated);
    EXPECT_EQ(testing::read_file(dir / "MyEcho.sqd"), testing::with_limits(before, 1, 2, 3));
}

TEST_F(UpdateAreaHeader, FailuresNameThePathAndLeaveTheFileAlone) {
    struct Row {
        const char* name;
        std::string file_bytes;  // empty: no file
        bool as_directory;
        UpdateResult result;
    };
    const Row rows[] = {
        {"missing", "", false, UpdateResult::not_found},
        {"short", testing::patterned_bytes(255), false, UpdateResult::not_read},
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
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/" + std::string(300, 'f');
    const std::string cut_path = path.substr(0, 255);
    const std::string decoy = testing::patterned_bytes(512);
    testing::write_file(cut_path + ".SQD", decoy);

    EXPECT_EQ(update(area_at(path, 1, 2, 3)), UpdateResult::not_found);
    EXPECT_EQ(testing::read_file(cut_path + ".SQD"), decoy);
}

#ifndef _WIN32
// Devices, FIFOs and a lock holder in another process, the POSIX way. On
// Windows the end-to-end suite covers device names and the lock.

TEST_F(UpdateAreaHeader, OnlyARegularFileIsADataFile) {
    // /dev/zero would give a header of zeros and take the write; a FIFO
    // would never answer a read.
    for (const char* device : {"/dev/zero", "/dev/full", "/dev/null"}) {
        SCOPED_TRACE(device);
        std::filesystem::create_symlink(device, dir / "device.SQD");
        EXPECT_EQ(update(area_at(dir / "device", 1, 2, 3)), UpdateResult::not_read);
        std::filesystem::remove(dir / "device.SQD");
    }
    ASSERT_EQ(mkfifo((dir / "fifo.SQD").c_str(), 0666), 0);
    EXPECT_EQ(update(area_at(dir / "fifo", 1, 2, 3)), UpdateResult::not_read);
    // A symlink to a regular file is one.
    const std::string before = testing::patterned_bytes(512);
    testing::write_file(dir / "real.SQD", before);
    std::filesystem::create_symlink("real.SQD", dir / "link.SQD");
    EXPECT_EQ(update(area_at(dir / "link", 1, 2, 3)), UpdateResult::updated);
    EXPECT_EQ(testing::read_file(dir / "real.SQD"), testing::with_limits(before, 1, 2, 3));
}

// Another process holds the header lock of `name` until release() is called.
class LockHolder {
  public:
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
            _exit(0);
        }
        close(held[1]);
        close(go[0]);
        // A holder that cannot take its lock must not hang the suite.
        pollfd ready{held[0], POLLIN, 0};
        char byte = 'n';
        locked_ = poll(&ready, 1, 10000) == 1 && read(held[0], &byte, 1) == 1 && byte == 'y';
        close(held[0]);
        release_fd_ = go[1];
    }
    ~LockHolder() { release(); }

    bool locked() const { return locked_; }

    void release() {
        if (release_fd_ < 0)
            return;
        const char byte = 'x';
        (void)!write(release_fd_, &byte, 1);
        close(release_fd_);
        release_fd_ = -1;
        if (!locked_)
            kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

TEST_F(UpdateAreaHeader, LockHeldElsewhereLeavesTheFileUntouched) {
    const std::string before = testing::patterned_bytes(512);
    testing::write_file(dir / "busy.SQD", before);
    const std::chrono::milliseconds short_wait(100);

    LockHolder holder(dir / "busy.SQD");
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(update(area_at(dir / "busy", 7, 8, 9), short_wait), UpdateResult::not_locked);
    EXPECT_EQ(testing::read_file(dir / "busy.SQD"), before);

    holder.release();
    EXPECT_EQ(update(area_at(dir / "busy", 7, 8, 9), short_wait), UpdateResult::updated);
    EXPECT_EQ(testing::read_file(dir / "busy.SQD"), testing::with_limits(before, 7, 8, 9));
}

#endif  // _WIN32

}  // namespace
}  // namespace vextrel
