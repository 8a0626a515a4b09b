#include "common/folded_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "way_down.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using Answer = NameLookup::Answer;

// Missing parent folders are made on the way and existing ones are left alone, so several files
// can share a folder.
void make_file(const fs::path& name) {
    fs::create_directories(name.parent_path());
    testing::write_file(name.string(), "base");
}

// Lists folders as the run does, counting each listing by the folder's
// identity, and gives the answers queued in `failures`, one per listing,
// before it lists for real. Any thread may list through it.
class Listings {
  public:
    NameLookup::ListFolder function() {
        return [this](const std::string& folder, std::vector<std::string>& names) {
            std::string way;
            {
                const std::lock_guard<std::mutex> hold(mutex_);
                FileIdentity identity;
                if (identity_of_name(folder, identity))
                    ++count_[identity];
                if (!failures_.empty()) {
                    const FolderListing failure = failures_.front();
                    failures_.erase(failures_.begin());
                    return failure;
                }
                if (out_of_memory_) {
                    out_of_memory_ = false;
                    throw std::bad_alloc();
                }
                way = way_;
            }
            return testing::list_the_way_down(way, folder, names);
        };
    }

    void fail_next(FolderListing failure) {
        const std::lock_guard<std::mutex> hold(mutex_);
        failures_.push_back(failure);
    }
    void run_out_of_memory_next() {
        const std::lock_guard<std::mutex> hold(mutex_);
        out_of_memory_ = true;
    }
    /// Lists each folder above `folder` as holding only the next folder on
    /// the way down to it (way_down.h).
    void list_only_the_way_to(const fs::path& folder) {
        const std::lock_guard<std::mutex> hold(mutex_);
        way_ = testing::way_down_to(folder);
    }

    /// How often the folder `name` leads to was listed, by any spelling.
    int of(const fs::path& name) {
        // A name that leads nowhere gives -1, so a wrong path in a test cannot pass for a folder
        // listed 0 times. A folder that exists but was never listed gets a new entry of 0 from the
        // map.
        const std::lock_guard<std::mutex> hold(mutex_);
        FileIdentity identity;
        if (!identity_of_name(name.string(), identity))
            return -1;
        return count_[identity];
    }

  private:
    struct IdentityLess {
        bool operator()(const FileIdentity& a, const FileIdentity& b) const {
            return a.volume != b.volume ? a.volume < b.volume : a.file < b.file;
        }
    };
    std::mutex mutex_;
    std::map<FileIdentity, int, IdentityLess> count_;  // guarded by mutex_
    std::vector<FolderListing> failures_;               // guarded by mutex_
    bool out_of_memory_ = false;                        // guarded by mutex_
    std::string way_;                                   // guarded by mutex_
};

// Areas in flight are told apart by their names where the names cannot
// lead to one entry of a folder; only where they may is the system asked.
TEST(EntryKey, OnlyLastComponentsThatMayBeOneEntryShareOne) {
    const auto may_share = [](std::string_view a, std::string_view b) {
        return entry_key(a) == 0 || entry_key(b) == 0 || entry_key(a) == entry_key(b);
    };
    struct Row {
        const char* a;
        const char* b;
        bool may;
    };
    const Row rows[] = {
        {"msgs/area.SQD", "msgs/area.SQD", true},
        // Folders spelled otherwise, or linked, may be one folder.
        {"msgs/area.SQD", "./other/../MSGS/area.SQD", true},
        {"/var/msgs/area.SQD", "link/area.SQD", true},
        // A file system that ignores case.
        {"msgs/AREA.SQD", "msgs/area.sqd", true},
        {"area.SQD", "msgs/area.SQD", true},
        // A short name of a vfat or SMB mount.
        {"msgs/LONGNA~1.SQD", "msgs/longname.SQD", true},
        // Letters beyond ASCII, folded by the file system's own rules.
        {"msgs/\xc3\x84rea.SQD", "msgs/\xc3\xa4rea.SQD", true},
        {"msgs/\xc3\x84.SQD", "msgs/a.SQD", true},
        {"msgs/area.SQD", "msgs/other.SQD", false},
        {"msgs/area.SQD", "msgs/area2.SQD", false},
        {"area/x.SQD", "x/area.SQD", false},
#ifdef _WIN32
        {"C:\\msgs\\area.SQD", "c:/MSGS/Area.sqd", true},
        {"C:area.SQD", "area.SQD", true},
        {"msgs\\area.SQD", "msgs\\other.SQD", false},
        {"C:\\area.SQD", "D:other.SQD", false},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " and " + row.b);
        EXPECT_EQ(may_share(row.a, row.b), row.may);
        EXPECT_EQ(may_share(row.b, row.a), row.may);
    }
}

TEST(NameLookup, FindsTheStoredNameByTheRules) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    testing::TempDir dir;
    for (const char* name : {"msgs/area.sqd", "msgs/Twin.SQD", "msgs/TWIN.SQD", "msgs/both.SQD",
                             "msgs/BOTH.SQD", "msgs/Both.sqd", "Other/Echo.Sqd", "twins/x.SQD",
                             "TWINS/x.SQD", "msgs/\xc3\x84rea.SQD", "d1/d2/keep"})
        make_file(dir / name);
    fs::create_symlink("msgs", dir / "link");
    struct Row {
        const char* name;  // under the temporary folder
        Answer answer;
        const char* found;  // under the temporary folder, when stored
    };
    const Row rows[] = {
        // Letter case.
        {"msgs/area.sqd", Answer::stored, "msgs/area.sqd"},
        {"MSGS/AREA.SQD", Answer::stored, "msgs/area.sqd"},
        {"other/ECHO.sqd", Answer::stored, "Other/Echo.Sqd"},
        {"link/Area.Sqd", Answer::stored, "link/area.sqd"},
        // An exact entry wins over its twins; twins alone are never guessed.
        {"msgs/both.SQD", Answer::stored, "msgs/both.SQD"},
        {"msgs/BOTH.SQD", Answer::stored, "msgs/BOTH.SQD"},
        {"msgs/boTH.sqd", Answer::not_stored, ""},
        {"msgs/twin.sqd", Answer::not_stored, ""},
        {"Twins/x.SQD", Answer::not_stored, ""},
        {"twins/X.SQD", Answer::stored, "twins/x.SQD"},
        // Only A to Z fold: a letter beyond them must match as it is.
        {"msgs/\xc3\x84REA.sqd", Answer::stored, "msgs/\xc3\x84rea.SQD"},
        {"msgs/\xc3\xa4rea.SQD", Answer::not_stored, ""},
        // "." components and doubled slashes stay as they were written.
        {"./MSGS//./Area.SQD", Answer::stored, "./msgs//./area.sqd"},
        {"msgs/../MSGS/AREA.sqd", Answer::stored, "msgs/../msgs/area.sqd"},
        // Each ".." takes off the folder before it, however many come in a row.
        {"d1/d2/../../MSGS/AREA.sqd", Answer::stored, "d1/d2/../../msgs/area.sqd"},
        {"d1/d2/../../d1/D2/../../Msgs/area.SQD", Answer::stored,
         "d1/d2/../../d1/d2/../../msgs/area.sqd"},
        // Missing, and longer than any entry's name.
        {"msgs/gone.SQD", Answer::not_stored, ""},
        {"gone/area.sqd", Answer::not_stored, ""},
        {"msgs/area.sqd/more", Answer::not_stored, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NameLookup names;
        std::string found;
        const std::string name = (dir / row.name);
        ASSERT_EQ(names.find_stored_name(name, found), row.answer);
        if (row.answer == Answer::stored) {
            EXPECT_EQ(found, (dir / row.found));
        }
    }
}

TEST(NameLookup, NameLongerThanAnyEntryListsNothing) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    testing::TempDir dir;
    make_file(dir / "msgs/area.sqd");
    struct Row {
        const char* title;
        std::string name;
        bool whole;  // refused whole, before any folder is read
    };
    const Row rows[] = {
        {"a component of 256 bytes", "MSGS/" + std::string(256, 'a'), false},
        {"a name of 8 MiB", std::string(8u << 20, 'p'), true},
        {"a name of 8 MiB in many components",
         [] {
             // Each turn adds 5 bytes, so the loop stops at 8388610, just past 8 MiB. Every
             // component is short by itself; only the length of the whole name can rule it out.
             std::string name;
             while (name.size() < (8u << 20))
                 name += "MSGS/";
             return name;
         }(),
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        Listings listings;
        NameLookup names(listings.function());
        std::string found;
        EXPECT_EQ(names.find_stored_name((dir / row.name), found), Answer::not_stored);
        // The stored spelling is asked for, so 0 means that msgs exists and was not listed; for
        // the first row the folders above it may have been.
        EXPECT_EQ(listings.of(dir / "msgs"), 0);
        if (row.whole) {
            EXPECT_EQ(names.bytes_kept(), 0u);
        }
    }
}

TEST(NameLookup, EverySpellingOfAFolderSharesOneListing) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    testing::TempDir dir;
    make_file(dir / "msgs/area.sqd");
    fs::create_symlink(dir / "msgs", dir / "link");
    Listings listings;
    // One lookup serves all the spellings. Were listings kept by path and not by the folder
    // reached, the count below would grow with each new way of writing it.
    NameLookup names(listings.function());
    const char* const spellings[] = {
        "MSGS/AREA.SQD", "./MSGS/AREA.SQD", "././MSGS//AREA.SQD", ".//./Msgs/./Area.SQD",
        "link/AREA.SQD", "msgs/../link/AREA.SQD", "MSGS/AREA.SQD",
    };
    for (const char* spelling : spellings) {
        SCOPED_TRACE(spelling);
        std::string found;
        ASSERT_EQ(names.find_stored_name((dir / spelling), found), Answer::stored);
        // Results are compared by identity, because a name found through the link differs in text
        // from msgs/area.sqd though it is the same file.
        FileIdentity reached;
        FileIdentity stored;
        ASSERT_TRUE(identity_of_name(found, reached));
        ASSERT_TRUE(identity_of_name((dir / "msgs/area.sqd"), stored));
        EXPECT_EQ(reached, stored);
        EXPECT_EQ(listings.of(dir / "msgs"), 1);
    }
}

// A folder's number names it only while it exists: once it is removed, the
// system may give the number to the next folder it makes, which a symlink
// then leads to. That folder is read for itself, not taken for the one
// read before.
TEST(NameLookup, NewFolderGivenTheNumberOfARemovedOneIsReadForItself) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    // ext4 gives a freed inode number to the next folder made beside it at
    // once; another process that makes a file meanwhile may take it first.
    constexpr int rounds = 20;
    constexpr int folders_per_round = 50;
    for (int round = 0; round < rounds; ++round) {
        testing::TempDir dir;
        make_file(dir / "old/area.sqd");
        // Made before the folder above it is read, so that its entry is
        // known; the link in it comes later.
        fs::create_directory(dir / "via");
        NameLookup names;
        std::string found;
        ASSERT_EQ(names.find_stored_name((dir / "OLD/AREA.SQD"), found), Answer::stored);
        FileIdentity removed;
        ASSERT_TRUE(identity_of_name((dir / "old"), removed));
        fs::remove_all(dir / "old");
        std::optional<fs::path> reused;
        for (int i = 0; i < folders_per_round && !reused; ++i) {
            const fs::path folder = dir.path() / testing::numbered("new", i);
            fs::create_directory(folder);
            FileIdentity made;
            ASSERT_TRUE(identity_of_name(folder.string(), made));
            if (made == removed)
                reused = folder;
        }
        if (!reused)
            continue;
        make_file(*reused / "holds.sqd");
        fs::create_symlink(*reused, dir / "via/link");
        ASSERT_EQ(names.find_stored_name((dir / "via/LINK/Holds.SQD"), found), Answer::stored);
        EXPECT_EQ(found, (dir / "via/link/holds.sqd"));
        return;
    }
    GTEST_SKIP() << "the file system gave none of " << rounds * folders_per_round
                 << " new folders the inode number of one removed just before (tmpfs never "
                    "reuses one)";
}

TEST(NameLookup, FoldersNotReadYetAreLeftToTheOpenAsWritten) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    testing::TempDir dir;
    make_file(dir / "msgs/area.sqd");
    make_file(dir / "msgs/exact.SQD");
    Listings listings;
    NameLookup names(listings.function());
    std::string found;
    const std::string area = (dir / "MSGS/AREA.SQD");
    // Before any listing the answer must be not_read_yet and not not_stored: nothing is known
    // about the name so far, and asking must not cause a listing.
    EXPECT_EQ(names.stored_name_in_folders_read(area, found), Answer::not_read_yet);
    EXPECT_EQ(listings.of(dir / "msgs"), 0);

    // A run whose names all match opens them as written and lists nothing.
    DataFile file;
    EXPECT_EQ(open_in_any_case(file, (dir / "msgs/exact.SQD"), names), OpenResult::opened);
    EXPECT_EQ(listings.of(dir / "msgs"), 0);

    // Once read, the folders along a name say which name to open.
    EXPECT_EQ(open_in_any_case(file, area, names), OpenResult::opened);
    EXPECT_EQ(listings.of(dir / "msgs"), 1);
    struct Row {
        const char* name;
        Answer answer;
        const char* found;
    };
    // The last row needs no listing of "sub": the listing of msgs has no such entry, which is
    // enough to answer not_stored instead of not_read_yet.
    const Row rows[] = {
        {"MSGS/AREA.SQD", Answer::stored, "msgs/area.sqd"},
        {"msgs/exact.SQD", Answer::stored, "msgs/exact.SQD"},
        {"msgs/gone.SQD", Answer::not_stored, ""},
        {"msgs/sub/x.SQD", Answer::not_stored, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(names.stored_name_in_folders_read((dir / row.name), found), row.answer);
        if (row.answer == Answer::stored) {
            EXPECT_EQ(found, (dir / row.found));
        }
    }

    // A file made after its folder was read is opened as written.
    make_file(dir / "msgs/Later.SQD");
    // The kept listing of msgs lacks this entry, so the open must not take its not_stored as
    // final. The count at the end shows that msgs was not listed again for it.
    EXPECT_EQ(open_in_any_case(file, (dir / "msgs/Later.SQD"), names), OpenResult::opened);
    // A stored name removed since its folder was read leaves the name as
    // written, made again since.
    fs::remove(dir / "msgs/area.sqd");
    // MSGS is now a second folder beside msgs, while the kept listings still lead from
    // MSGS/AREA.SQD to the file just removed. The open has to get past that stale answer to the
    // name as written.
    make_file(dir / "MSGS/AREA.SQD");
    EXPECT_EQ(open_in_any_case(file, area, names), OpenResult::opened);
    EXPECT_EQ(listings.of(dir / "msgs"), 1);
}

TEST(NameLookup, ListingThatFailsIsNotKept) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    struct Row {
        FolderListing failure;
        Answer answer;
    };
    // Only a lack of descriptors is passed on as an answer of its own; the other two failures look
    // like a name that is not stored.
    const Row rows[] = {
        {FolderListing::no_descriptor, Answer::no_descriptor},
        {FolderListing::not_a_folder, Answer::not_stored},
        {FolderListing::failed, Answer::not_stored},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.failure));
        testing::TempDir dir;
        make_file(dir / "msgs/area.sqd");
        Listings listings;
        NameLookup names(listings.function());
        std::string found;
        const std::string area = (dir / "msgs/AREA.SQD");
        // The folders above msgs are read first, whole.
        ASSERT_EQ(names.find_stored_name((dir / "Other"), found), Answer::not_stored);
        // With the folders above already counted, any growth after the failure could only come
        // from the listing of msgs.
        const std::size_t before = names.bytes_kept();
        listings.fail_next(row.failure);
        EXPECT_EQ(names.find_stored_name(area, found), row.answer);
        EXPECT_EQ(names.bytes_kept(), before);
        // A failed listing kept as an empty folder would answer not_stored here, and the file
        // would stay hidden from every later lookup.
        EXPECT_EQ(names.stored_name_in_folders_read(area, found), Answer::not_read_yet);
        ASSERT_EQ(names.find_stored_name(area, found), Answer::stored);
        EXPECT_EQ(found, (dir / "msgs/area.sqd"));
        // One listing that failed and one that succeeded.
        EXPECT_EQ(listings.of(dir / "msgs"), 2);
    }
}

TEST(NameLookup, NoDescriptorForAListingReachesTheCaller) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    testing::TempDir dir;
    make_file(dir / "msgs/area.sqd");
    Listings listings;
    NameLookup names(listings.function());
    const std::string area = (dir / "MSGS/AREA.SQD");

    // MSGS does not exist as written, so the open has to list folders, and the first one it lists
    // meets the failure. Each failure is queued just before the open it is meant for, since a
    // listing uses up one.
    listings.fail_next(FolderListing::no_descriptor);
    DataFile data;
    EXPECT_EQ(open_in_any_case(data, area, names), OpenResult::no_descriptor);
    listings.fail_next(FolderListing::no_descriptor);
    InputFile input;
    // This overload returns only true or false, so a lack of descriptors shows as a plain failure
    // to open.
    EXPECT_FALSE(open_in_any_case(input, area, names));

    // Once a descriptor is free again, the folders are read after all.
    EXPECT_EQ(open_in_any_case(data, area, names), OpenResult::opened);
    EXPECT_TRUE(open_in_any_case(input, area, names));
}

TEST(NameLookup, OutOfMemoryInAListingGoesToTheCaller) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    testing::TempDir dir;
    make_file(dir / "msgs/area.sqd");
    Listings listings;
    NameLookup names(listings.function());
    const std::string area = (dir / "MSGS/AREA.SQD");
    std::string found;
    listings.run_out_of_memory_next();
    EXPECT_THROW((void)names.find_stored_name(area, found), std::bad_alloc);
    // The exception came in the very first listing, so nothing may be kept, not even a partly
    // filled folder.
    EXPECT_EQ(names.bytes_kept(), 0u);
    // The same lookup object must still work after the exception, now that the listing goes
    // through.
    ASSERT_EQ(names.find_stored_name(area, found), Answer::stored);
    EXPECT_EQ(found, (dir / "msgs/area.sqd"));
}

TEST(NameLookup, KeepsTheFoldersUsedLastWithinItsBudget) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    testing::TempDir dir;
    constexpr int folders = 300;
    for (int i = 0; i < folders; ++i)
        make_file(dir.path() / testing::numbered("f", i) / "area.sqd");
    // The folders above the names (the temporary folder of 300 names, and
    // those it lies in) are used by every lookup and kept throughout: the
    // budget leaves room for them twice over, and about 30 more.
    Listings probe_listings;
    probe_listings.list_only_the_way_to(dir.path());
    std::string found;
    std::size_t above = 0;
    {
        NameLookup probe(probe_listings.function());
        ASSERT_EQ(probe.find_stored_name((dir / "F0/AREA.SQD"), found), Answer::stored);
        above = probe.bytes_kept();
    }
    const std::size_t budget = 2 * above + std::size_t{16} * 1024;
    Listings listings;
    listings.list_only_the_way_to(dir.path());
    NameLookup names(listings.function(), budget);
    for (int i = 0; i < folders; ++i) {
        SCOPED_TRACE(i);
        const std::string name = (dir.path() / testing::numbered("F", i) / "AREA.SQD").string();
        ASSERT_EQ(names.find_stored_name(name, found), Answer::stored);
        EXPECT_LE(names.bytes_kept(), budget);
    }
    EXPECT_EQ(listings.of(dir.path()), 1);
    // The folder read last is kept, the first was forgotten.
    EXPECT_EQ(names.stored_name_in_folders_read((dir / "F299/AREA.SQD"), found),
              Answer::stored);
    EXPECT_EQ(names.stored_name_in_folders_read((dir / "F0/AREA.SQD"), found),
              Answer::not_read_yet);
    ASSERT_EQ(names.find_stored_name((dir / "F0/AREA.SQD"), found), Answer::stored);
    EXPECT_EQ(listings.of(dir / "f0"), 2);
    EXPECT_EQ(listings.of(dir / "f299"), 1);
}

TEST(NameLookup, FolderAboveManyIsReadOnceHoweverSmallTheBudget) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    testing::TempDir dir;
    constexpr int folders = 100;
    for (int i = 0; i < folders; ++i)
        make_file(dir.path() / testing::numbered("f", i) / "area.sqd");
    // Every folder alone takes more than this.
    Listings listings;
    NameLookup names(listings.function(), 64);
    std::string found;
    for (int i = 0; i < folders; ++i) {
        SCOPED_TRACE(i);
        const std::string name = (dir.path() / testing::numbered("F", i) / "AREA.SQD").string();
        ASSERT_EQ(names.find_stored_name(name, found), Answer::stored);
    }
    // All 100 lookups pass through this folder. Dropping it whenever the budget is exceeded would
    // mean a new listing for nearly every one of them, while f0, used once and then forgotten, is
    // listed again below.
    EXPECT_EQ(listings.of(dir.path()), 1);
    ASSERT_EQ(names.find_stored_name((dir / "F0/AREA.SQD"), found), Answer::stored);
    EXPECT_EQ(listings.of(dir / "f0"), 2);
}

// Lines that alternate between a few folders each larger than the budget,
// one lookup at a time as on one CPU: each folder is read a few times in
// the run, not once per lookup.
TEST(NameLookup, FewLargeFoldersInTurnAreEachReadOnce) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    testing::TempDir dir;
    constexpr int folders = 3;
    // Each folder takes more than those above it, so that they count
    // for little beside it.
    constexpr int files = 1000;
    for (int f = 0; f < folders; ++f)
        for (int i = 0; i < files; ++i)
            make_file(dir.path() / testing::numbered("f", f) / (testing::numbered("a", i) + ".sqd"));
    Listings probe_listings;
    probe_listings.list_only_the_way_to(dir.path());
    std::string found;
    std::size_t above = 0;
    std::size_t one_folder = 0;
    {
        NameLookup probe(probe_listings.function());
        ASSERT_EQ(probe.find_stored_name((dir / "F0/A0.SQD"), found), Answer::stored);
        const std::size_t above_and_one = probe.bytes_kept();
        ASSERT_EQ(probe.find_stored_name((dir / "F1/A0.SQD"), found), Answer::stored);
        one_folder = probe.bytes_kept() - above_and_one;
        above = above_and_one - one_folder;
    }
    // Less than any one of them takes.
    const std::size_t budget = one_folder / 2;
    Listings listings;
    listings.list_only_the_way_to(dir.path());
    NameLookup names(listings.function(), budget);
    for (int i = 0; i < files; ++i)
        for (int f = 0; f < folders; ++f) {
            const std::string name = (dir.path() / testing::numbered("F", f) /
                                      (testing::numbered("A", i) + ".SQD"))
                                         .string();
            ASSERT_EQ(names.find_stored_name(name, found), Answer::stored) << name;
        }
    for (int f = 0; f < folders; ++f)
        EXPECT_EQ(listings.of(dir.path() / testing::numbered("f", f)), 1) << f;
    // Bounded by what the largest folder takes.
    EXPECT_LE(names.bytes_kept(), above + 4 * one_folder);
}

TEST(NameLookup, LookupsSideBySideReadEachFolderOnce) {
    if (!file_names_are_case_sensitive())
        GTEST_SKIP() << "the file system matches names without regard to case";
    testing::TempDir dir;
    constexpr int folders = 4;
    constexpr int files = 50;
    for (int f = 0; f < folders; ++f)
        for (int i = 0; i < files; ++i)
            make_file(dir.path() / testing::numbered("f", f) / (testing::numbered("a", i) + ".sqd"));
    Listings listings;
    NameLookup names(listings.function());
    constexpr int threads = 8;
    // Holds the threads until all 8 have arrived, so that their first lookups overlap while no
    // folder has been read yet.
    std::latch start(threads);
    std::vector<std::thread> lookups;
    lookups.reserve(threads);
    // Each thread adds to its own element only, so no lock is needed; the totals are read after
    // the joins.
    std::vector<int> stored(threads, 0);
    for (int t = 0; t < threads; ++t)
        lookups.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < files; ++i)
                for (int f = 0; f < folders; ++f) {
                    DataFile file;
                    // The shift by t spreads the start: threads 0 and 4 begin with F0, 1 and 5
                    // with F1, and so on. Different folders are thus wanted at once, and each of
                    // them by two threads.
                    const std::string name = (dir.path() / testing::numbered("F", (f + t) % folders) /
                                              (testing::numbered("A", i) + ".SQD"))
                                                 .string();
                    stored[static_cast<std::size_t>(t)] +=
                        open_in_any_case(file, name, names) == OpenResult::opened;
                }
        });
    for (std::thread& lookup : lookups)
        lookup.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(stored[static_cast<std::size_t>(t)], folders * files);
    // Threads that want a folder while another is listing it must share that one result; if each
    // listed it for itself, the count would exceed 1.
    EXPECT_EQ(listings.of(dir.path()), 1);
    for (int f = 0; f < folders; ++f)
        EXPECT_EQ(listings.of(dir.path() / testing::numbered("f", f)), 1);
}

}  // namespace
}  // namespace vextrel
