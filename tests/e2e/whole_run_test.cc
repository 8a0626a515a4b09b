// Whole runs over random installations, each compared byte for byte with
// what one straight pass over its area lines, in turn, would leave: the
// report, and every file. An installation comes from a seed: message bases
// reached by several lines under every kind of alias, files of every kind
// that is no message base, names stored in other letter cases, lines that
// are not selected. Beside the run, other processes toss messages into
// some bases and pack others, and the data files answer late (faults.cc's
// VEXTREL_DELAY) where the faults library reaches the command.
//
// VEXTREL_WHOLE_RUN_SEEDS=FIRST:COUNT runs COUNT installations from seed
// FIRST in every random case instead of the few each runs by default.
// VEXTREL_WHOLE_RUN_STATS names a file to which every random case appends
// one line of what it covered (bench/whole_run adds them up).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hold_lock.h"
#include "message_base.h"
#include "msgbase/file_turns.h"
#include "run_command.h"
#include "temp_dir.h"

namespace vextrel {
namespace {

using namespace e2e;
namespace field = header_field;
using testing::le_value;
using testing::store_le;
using testing::with_le;

// The 16-byte rows in which two byte strings differ, both versions of each.
std::string hexdump_diff(const std::string& expect, const std::string& actual) {
    std::string dump;
    char cell[24];
    const std::size_t size = std::max(expect.size(), actual.size());
    int rows = 0;
    for (std::size_t row = 0; row < size && rows < 24; row += 16) {
        const std::string a = row < expect.size() ? expect.substr(row, 16) : "";
        const std::string b = row < actual.size() ? actual.substr(row, 16) : "";
        if (a == b)
            continue;
        ++rows;
        for (const auto& [sign, bytes] : {std::pair{'-', a}, std::pair{'+', b}}) {
            std::snprintf(cell, sizeof cell, "%c%06zx", sign, row);
            dump += cell;
            for (const char byte : bytes) {
                std::snprintf(cell, sizeof cell, " %02x", static_cast<unsigned char>(byte));
                dump += cell;
            }
            dump += '\n';
        }
    }
    if (expect.size() != actual.size())
        dump += "sizes: expected " + std::to_string(expect.size()) + ", actual " +
                std::to_string(actual.size()) + "\n";
    return dump;
}

// The first line at which two texts differ, with its neighbours.
std::string line_diff(const std::string& expect, const std::string& actual) {
    auto lines = [](const std::string& text) {
        std::vector<std::string> all;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            all.push_back(text.substr(start, end - start));
        if (start < text.size())
            all.push_back(text.substr(start));
        return all;
    };
    const std::vector<std::string> a = lines(expect);
    const std::vector<std::string> b = lines(actual);
    std::size_t first = 0;
    while (first < a.size() && first < b.size() && a[first] == b[first])
        ++first;
    std::string shown = "first difference at line " + std::to_string(first + 1) + "\n";
    for (std::size_t i = first; i < first + 6 && (i < a.size() || i < b.size()); ++i) {
        if (i < a.size())
            shown += "- " + a[i] + "\n";
        if (i < b.size())
            shown += "+ " + b[i] + "\n";
    }
    return shown;
}

bool compare(const std::string& what, const std::string& expect, const std::string& actual) {
    if (expect == actual)
        return true;
    ADD_FAILURE() << what << " differs\n" << hexdump_diff(expect, actual);
    return false;
}

bool compare_text(const std::string& what, const std::string& expect, const std::string& actual) {
    if (expect == actual)
        return true;
    ADD_FAILURE() << what << " differs\n"
                  << line_diff(expect, actual) << hexdump_diff(expect, actual);
    return false;
}

struct Limits {
    unsigned long max = 0;
    unsigned long skip = 0;
    unsigned long days = 0;
};

std::string report_line(const Limits& limits, const std::string& tag, const std::string& path) {
    char line[512];
    std::snprintf(line, sizeof line, "%4lu %4lu %4u %-25s %s\n", limits.max, limits.skip,
                  static_cast<unsigned>(limits.days), tag.c_str(), path.c_str());
    return line;
}

// The kinds of files a line may name that are no message base, and what
// the run says of each.
enum class Bad { missing, short_file, not_a_base, fifo, folder, device, twins };
constexpr Bad every_bad[] = {Bad::missing, Bad::short_file, Bad::not_a_base, Bad::fifo,
                             Bad::folder,  Bad::device,     Bad::twins};

const char* bad_title(Bad bad) {
    switch (bad) {
        case Bad::missing:
            return "missing";
        case Bad::short_file:
            return "short";
        case Bad::not_a_base:
            return "not a message base";
        case Bad::fifo:
            return "FIFO";
        case Bad::folder:
            return "folder";
        case Bad::device:
            return "symlink to /dev/zero";
        case Bad::twins:
            return "twins in case";
    }
    return "";
}

std::string bad_message(Bad bad, const std::string& path) {
    switch (bad) {
        case Bad::missing:
        case Bad::folder:
        case Bad::twins:
            return "Error: cannot find " + path + "\n";
        case Bad::short_file:
        case Bad::not_a_base:
        case Bad::fifo:
        case Bad::device:
            return "Error: cannot read " + path + "\n";
    }
    return "";
}

// A message base of the installation and what happens to it.
struct Base {
    std::string folder;  // as stored: "msgs" or "Echo/Net"
    std::string stem;    // the file's name as stored, without its extension
    std::string extension;
    std::string before;
    std::vector<std::string> spellings;  // paths the lines have used for it
    std::string hard_link;               // a second name, in its folder, or empty
    int tosses = 0;                      // messages other processes add
    int packs = 0;                       // times another process packs it
    std::optional<Limits> last;          // the limits of its last selected line

    std::string stored() const { return folder + "/" + stem + extension; }
};

struct Generated {
    unsigned seed = 0;
    std::vector<File> files;  // everything but the bases, made first
    std::vector<Base> bases;
    std::string config;
    std::string lines;  // the report's lines of one pass
    // What it covers, for bench/whole_run.
    int selected = 0;
    std::map<std::string, int> aliases;
    std::map<std::string, int> bads;
};

// What decides the shape of the installations of one case.
struct Shape {
    int most_bases = 24;
    int most_lines = 120;
    bool tossers = false;  // processes that add messages beside the run
    bool packers = false;  // processes that pack bases beside the run
    bool one_cpu = false;  // the command runs on one CPU
};

class Generator {
   public:
    explicit Generator(unsigned seed) : random_(seed) {}

    int below(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random_); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T>
    const T& pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))];
    }

    // `name` with its letters A-Z and a-z flipped at random; at least one
    // is flipped when `must_differ` and there is a letter.
    std::string recased(const std::string& name, bool must_differ) {
        std::string out = name;
        for (char& c : out)
            if (std::isalpha(static_cast<unsigned char>(c)) && chance(50))
                c = flip(c);
        if (must_differ && out == name) {
            for (char& c : out)
                if (std::isalpha(static_cast<unsigned char>(c))) {
                    c = flip(c);
                    break;
                }
        }
        return out;
    }

    Limits limits(std::string& flags) {
        Limits limits;
        std::vector<std::string> words;
        if (chance(75)) {
            limits.max = chance(5) ? 4294967295ul - static_cast<unsigned long>(below(1000))
                                   : static_cast<unsigned long>(below(10000));
            words.push_back("-$m" + std::to_string(limits.max));
        }
        if (chance(50)) {
            limits.skip = static_cast<unsigned long>(below(500));
            words.push_back("-$s" + std::to_string(limits.skip));
        }
        if (chance(50)) {
            limits.days = static_cast<unsigned long>(chance(10) ? below(65536) : below(400));
            words.push_back("-$d" + std::to_string(limits.days));
        }
        if (words.empty() || chance(10))
            words.push_back("-$");
        std::shuffle(words.begin(), words.end(), random_);
        if (chance(20))
            words.insert(words.begin() + below(static_cast<int>(words.size()) + 1), "-p");
        for (const std::string& word : words)
            flags += " " + word;
        return limits;
    }

    std::string keyword() {
        static const std::vector<std::string> keywords = {"EchoArea", "NetArea", "BadArea",
                                                          "DupeArea"};
        const std::string& word = pick(keywords);
        return chance(15) ? recased(word, false) : word;
    }

   private:
    static char flip(char c) {
        return static_cast<char>(std::islower(static_cast<unsigned char>(c))
                                     ? std::toupper(static_cast<unsigned char>(c))
                                     : std::tolower(static_cast<unsigned char>(c)));
    }

    std::mt19937 random_;
};

// A message base's header after the limits and `tossed` messages more.
std::string expected_base(const Base& base) {
    std::string bytes = base.before;
    for (const std::size_t at : {field::messages, field::highest, field::uid})
        store_le(bytes, at, le_value(bytes, at, 4) + static_cast<unsigned long>(base.tosses), 4);
    if (base.last)
        bytes = with_limits(bytes, base.last->max, base.last->skip, base.last->days);
    return bytes;
}

// A file of 256 bytes or more whose header fails the message-base check.
std::string not_a_base(Generator& random, unsigned seed) {
    std::string base = message_base(256 + static_cast<std::size_t>(random.below(1024)), seed);
    switch (random.below(5)) {
        case 0:
            return with_le(base, field::length, 1024 + static_cast<unsigned long>(random.below(50)),
                           2);
        case 1:
            return with_le(base, field::highest, le_value(base, field::messages, 4) + 1, 4);
        case 2:
            return with_le(base, field::end_frame, 0, 4);
        case 3:
            return with_le(base, field::last_frame, le_value(base, field::end_frame, 4) + 1, 4);
        default:
            return std::string(256 + static_cast<std::size_t>(random.below(300)), '\0');
    }
}

// The installation of `seed`: bases in two folders (one reached through a
// symlink too), error files in a third, and the lines that name them.
Generated generate(unsigned seed, const Shape& shape) {
    Generator random(seed);
    Generated installation;
    installation.seed = seed;
    installation.files.push_back(data("linked", "msgs", std::nullopt, Kind::symlink));
    const int base_count = 1 + random.below(shape.most_bases);
    const std::vector<std::string> extensions = {".SQD", ".SQD", ".sqd", ".Sqd"};
    for (int k = 0; k < base_count; ++k) {
        Base base;
        base.folder = random.chance(70) ? "msgs" : "Echo/Net";
        base.stem = random.recased("area" + std::to_string(k), false);
        base.extension = random.pick(extensions);
        const std::size_t sizes[] = {256, 300, 1024, 2048};
        base.before = random.chance(10)
                          ? testing::empty_message_base()
                          : message_base(sizes[random.below(4)], seed * 131u + unsigned(k));
        installation.bases.push_back(base);
    }

    // Each error file once, under a name of its own in errs/.
    struct BadFile {
        Bad bad;
        std::string path;  // how the lines name it
    };
    std::vector<BadFile> bad_files;
    for (int j = 0, count = random.below(10); j < count; ++j) {
        const Bad bad = every_bad[random.below(static_cast<int>(std::size(every_bad)))];
        const std::string stem = "err" + std::to_string(j);
        std::string stored = "errs/" + random.recased(stem, false) + random.pick(extensions);
        switch (bad) {
            case Bad::missing:
                break;
            case Bad::short_file:
                installation.files.push_back(data(
                    stored,
                    testing::patterned_bytes(static_cast<std::size_t>(random.below(256)), seed)));
                break;
            case Bad::not_a_base:
                installation.files.push_back(data(stored, not_a_base(random, seed + unsigned(j))));
                break;
            case Bad::fifo:
                installation.files.push_back(data(stored, "", std::nullopt, Kind::fifo));
                break;
            case Bad::folder:
                installation.files.push_back(data(stored, "", std::nullopt, Kind::directory));
                break;
            case Bad::device:
                installation.files.push_back(
                    data(stored, "/dev/zero", std::nullopt, Kind::symlink));
                break;
            case Bad::twins:
                // Two names that differ only in case, and a line that is neither.
                installation.files.push_back(
                    data("errs/" + stem + ".sqd", message_base(300, seed)));
                installation.files.push_back(
                    data("errs/ERR" + std::to_string(j) + ".SQD", message_base(256, seed + 1)));
                bad_files.push_back({bad, "errs/Err" + std::to_string(j)});
                continue;
        }
        // A file stored in another case than the lines write is found all
        // the same, and is still no message base.
        const std::string written = random.chance(50) ? stored.substr(0, stored.size() - 4)
                                                      : "errs/" + random.recased(stem, false);
        bad_files.push_back({bad, written});
    }

    const int line_count = 1 + random.below(shape.most_lines);
    std::string cfg = "; Squish.cfg of seed " + std::to_string(seed) + "\nAddress 2:250/99\n";
    for (int i = 0; i < line_count; ++i) {
        const std::string tag =
            (random.chance(5) ? "A.VERY.LONG.ECHO.TAG.NAME." : "AREA.") + std::to_string(i);
        // Lines that are passed over in silence.
        if (random.chance(12)) {
            Base& base = installation.bases[static_cast<std::size_t>(random.below(base_count))];
            std::string flags;
            random.limits(flags);
            switch (random.below(4)) {
                case 0:
                    cfg += "; " + random.keyword() + " " + tag + " " + base.folder + "/" +
                           base.stem + flags + "\n";
                    break;
                case 1:
                    cfg += random.keyword() + " " + tag + " " + base.folder + "/" + base.stem +
                           flags + " -0\n";
                    break;
                case 2:
                    cfg += random.keyword() + " " + tag + " " + base.folder + "/" + base.stem +
                           " -p\n";
                    break;
                default:
                    cfg += "\n";
                    break;
            }
        }
        std::string flags;
        const Limits limits = random.limits(flags);
        ++installation.selected;
        if (!bad_files.empty() && random.chance(15)) {
            const BadFile& file = random.pick(bad_files);
            cfg += random.keyword() + " " + tag + " " + file.path + flags + "\n";
            installation.lines += bad_message(file.bad, file.path);
            ++installation.bads[bad_title(file.bad)];
            continue;
        }
        Base& base = installation.bases[static_cast<std::size_t>(random.below(base_count))];
        std::string path;
        Alias alias = every_alias[random.below(static_cast<int>(std::size(every_alias)))];
        if (base.spellings.empty())
            alias = Alias::same_path;
        switch (alias) {
            case Alias::same_path:
                if (!base.spellings.empty()) {
                    path = random.pick(base.spellings);
                } else if (base.extension == ".SQD" && random.chance(70)) {
                    path = base.folder + "/" + base.stem;  // exactly as stored
                } else {
                    path = random.recased(base.folder + "/" + base.stem, false);
                }
                break;
            case Alias::other_case:
                path = random.recased(random.pick(base.spellings), true);
                break;
            case Alias::dot_slash:
                path = "./" + base.folder + "/./" + random.recased(base.stem, false);
                break;
            case Alias::linked_folder:
                if (base.folder != "msgs") {
                    alias = Alias::other_case;
                    path = random.recased(base.folder + "/" + base.stem, true);
                    break;
                }
                path = "linked/" + random.recased(base.stem, false);
                break;
            case Alias::hard_link:
                if (base.hard_link.empty())
                    base.hard_link = "hard" + base.stem.substr(4);
                path = base.folder + "/" + base.hard_link;
                break;
        }
        ++installation.aliases[alias_title(alias)];
        base.spellings.push_back(path);
        base.last = limits;
        cfg += random.keyword() + " " + tag + " " + path + flags + "\n";
        installation.lines += report_line(limits, tag, path);
    }
    if (random.chance(50))
        cfg += "; end of the areas\n";
    installation.config = cfg;

    for (Base& base : installation.bases) {
        if (shape.tossers && random.chance(25))
            base.tosses = 1 + random.below(6);
        // A pack writes a new file: a hard link would keep the old one.
        // Two packs at most, so that no area of the run meets more than it
        // may start over for.
        if (shape.packers && base.hard_link.empty() && random.chance(20))
            base.packs = 1 + random.below(2);
    }
    return installation;
}

void make_installation(const fs::path& dir, const Generated& installation) {
    for (const File& file : installation.files)
        create(dir, file);
    for (const Base& base : installation.bases) {
        create(dir, data(base.stored(), base.before));
        if (!base.hard_link.empty())
            create(dir, data(base.folder + "/" + base.hard_link + ".SQD", base.stored(),
                             std::nullopt, Kind::hard_link));
    }
    create(dir, config(installation.config));
}

// Every name under `dir`, folders and links too, each with its kind.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (auto entry = fs::recursive_directory_iterator(dir);
         entry != fs::recursive_directory_iterator(); ++entry) {
        const auto status = entry->symlink_status();
        names.insert(fs::relative(entry->path(), dir).string() + (fs::is_symlink(status)     ? " ->"
                                                                  : fs::is_directory(status) ? "/"
                                                                                             : ""));
    }
    return names;
}

// Other writers of the bases, as forked processes that make their changes
// under the header lock, in a few turns with pauses between.
namespace writer {

bool still_at_its_name(int fd, const std::string& name) {
    struct stat open_file {};
    struct stat named {};
    return fstat(fd, &open_file) == 0 && stat(name.c_str(), &named) == 0 &&
           open_file.st_ino == named.st_ino && open_file.st_dev == named.st_dev;
}

// The descriptor that holds the header lock of the base now at `name`, as
// a tosser or packer that checks for a pack takes it; -1 on failure.
int lock_base(const std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = open(name.c_str(), O_RDWR);
        if (fd < 0)
            return -1;
        struct flock range = testing::header_range();
        if (fcntl(fd, F_OFD_SETLKW, &range) != 0) {
            close(fd);
            return -1;
        }
        if (still_at_its_name(fd, name))
            return fd;
        close(fd);  // packed meanwhile: the new base is the one
    }
    return -1;
}

bool toss(const std::string& name) {
    const int fd = lock_base(name);
    std::string header(256, '\0');
    if (fd < 0 || pread(fd, header.data(), 256, 0) != 256)
        return false;
    header = testing::with_message_tossed(header);
    const bool written = pwrite(fd, header.data(), 256, 0) == 256;
    return close(fd) == 0 && written;
}

// Copies the base to a new file and renames that over it, lock held.
bool pack(const std::string& name) {
    const int fd = lock_base(name);
    if (fd < 0)
        return false;
    const std::string copy = name + ".pack";
    const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    bool copied = out >= 0;
    char bytes[4096];
    ssize_t got = 0;
    for (off_t at = 0; copied && (got = pread(fd, bytes, sizeof bytes, at)) > 0; at += got)
        copied = write(out, bytes, static_cast<std::size_t>(got)) == got;
    copied = copied && got == 0 && close(out) == 0 && rename(copy.c_str(), name.c_str()) == 0;
    return close(fd) == 0 && copied;
}

// Runs `turns` tosses or packs of `name`, pausing up to `pause_us` first
// and between them; the exit code says whether each was made.
pid_t start(const std::string& name, bool packs, int turns, unsigned seed, int pause_us) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    std::mt19937 random(seed);
    bool made = true;
    for (int turn = 0; turn < turns; ++turn) {
        usleep(static_cast<useconds_t>(random() % static_cast<unsigned>(pause_us)));
        made = (packs ? pack(name) : toss(name)) && made;
    }
    _exit(made ? 0 : 1);
}

}  // namespace writer

// What a case covered, added up over its installations.
struct Coverage {
    int installations = 0;
    int lines = 0;
    int tosses = 0;
    int packs = 0;
    std::map<std::string, int> aliases;
    std::map<std::string, int> bads;
    std::vector<unsigned> failed;

    void add(const Generated& installation) {
        ++installations;
        lines += installation.selected;
        for (const auto& [alias, count] : installation.aliases)
            aliases[alias] += count;
        for (const auto& [bad, count] : installation.bads)
            bads[bad] += count;
        for (const Base& base : installation.bases) {
            tosses += base.tosses;
            packs += base.packs;
        }
    }

    static std::string key(std::string title) {
        for (char& c : title)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return title;
    }

    // One line "case key=value ...", for bench/whole_run.
    void write(const std::string& title) const {
        const std::string name = environment("VEXTREL_WHOLE_RUN_STATS");
        if (name.empty())
            return;
        std::ofstream out(name, std::ios::app);
        out << title << " installations=" << installations << " lines=" << lines
            << " tosses=" << tosses << " packs=" << packs;
        for (const auto& [alias, count] : aliases)
            out << " alias:" << key(alias) << "=" << count;
        for (const auto& [bad, count] : bads)
            out << " bad:" << key(bad) << "=" << count;
        out << " failed=";
        for (std::size_t i = 0; i < failed.size(); ++i)
            out << (i == 0 ? "" : ",") << failed[i];
        out << "\n";
    }
};

// Runs the command over `installation` with its writers beside it, and
// compares everything with one pass. False when something differs.
bool run_whole(const Generated& installation, const Shape& shape, const std::string& delay) {
    testing::TempDir dir;
    testing::TempDir capture;
    make_installation(dir.path(), installation);
    const std::set<std::string> names_before = listing(dir.path());

    Case c{.title = "whole run", .one_cpu = shape.one_cpu};
    if (!delay.empty() && faults_reach_the_command())
        c.delay = delay + ":" + std::to_string(installation.seed);
    std::vector<pid_t> writers;
    unsigned writer_seed = installation.seed * 7919u;
    for (const Base& base : installation.bases) {
        const std::string name = (dir.path() / base.stored()).string();
        if (base.tosses > 0)
            writers.push_back(writer::start(name, false, base.tosses, ++writer_seed, 20000));
        if (base.packs > 0)
            writers.push_back(writer::start(name, true, base.packs, ++writer_seed, 30000));
    }
    const Outcome outcome = finish_command(start_command(dir.path(), capture.path(), c, 0));
    bool writers_done = true;
    for (const pid_t pid : writers)
        writers_done = wait_for(pid) == 0 && writers_done;
    EXPECT_TRUE(writers_done) << "a tosser or packer failed";

    bool same = writers_done;
    EXPECT_EQ(outcome.exit_code, 0);
    same = outcome.exit_code == 0 && same;
    same = compare_text("standard output", report(installation.lines), outcome.out) && same;
    same = compare_text("standard error", "", outcome.err) && same;
    for (const Base& base : installation.bases) {
        const std::string expect = expected_base(base);
        same = compare(base.stored(), expect, testing::read_file(dir / base.stored())) && same;
        if (!base.hard_link.empty()) {
            const std::string link = base.folder + "/" + base.hard_link + ".SQD";
            same = compare(link, expect, testing::read_file(dir / link)) && same;
        }
    }
    for (const File& file : installation.files)
        if (file.kind == Kind::regular)
            same = compare(file.name, file.bytes, testing::read_file(dir / file.name)) && same;
    const std::set<std::string> names_after = listing(dir.path());
    if (names_after != names_before) {
        std::string changed;
        for (const std::string& name : names_before)
            if (names_after.count(name) == 0)
                changed += "- " + name + "\n";
        for (const std::string& name : names_after)
            if (names_before.count(name) == 0)
                changed += "+ " + name + "\n";
        ADD_FAILURE() << "the names in the installation changed\n" << changed;
        same = false;
    }
    return same;
}

struct Seeds {
    unsigned first;
    unsigned count;
};

// The case's own seeds, or those of VEXTREL_WHOLE_RUN_SEEDS.
Seeds seeds(unsigned first, unsigned count) {
    const std::string setting = environment("VEXTREL_WHOLE_RUN_SEEDS");
    if (setting.empty())
        return {first, count};
    const std::size_t colon = setting.find(':');
    return {static_cast<unsigned>(std::stoul(setting.substr(0, colon))),
            colon == std::string::npos
                ? 1u
                : static_cast<unsigned>(std::stoul(setting.substr(colon + 1)))};
}

void run_seeds(const char* title, Seeds range, const Shape& shape, const std::string& delay) {
    if (windows_target())
        GTEST_SKIP() << "FIFOs, symlinks and names that differ only in case are Linux's";
    Coverage coverage;
    for (unsigned seed = range.first; seed < range.first + range.count; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed) +
                     " (VEXTREL_WHOLE_RUN_SEEDS=" + std::to_string(seed) + ":1 runs it alone)");
        const Generated installation = generate(seed, shape);
        coverage.add(installation);
        if (!run_whole(installation, shape, delay)) {
            coverage.failed.push_back(seed);
            ADD_FAILURE() << "configuration of seed " << seed << ":\n" << installation.config;
        }
    }
    coverage.write(title);
}

TEST(WholeRun, RandomInstallationsGiveTheResultOfOnePass) {
    run_seeds("plain", seeds(1, 12), Shape{}, "");
}

TEST(WholeRun, DataFilesThatAnswerLateGiveTheResultOfOnePass) {
    run_seeds("late", seeds(1001, 6), Shape{}, "3000");
}

TEST(WholeRun, TossersBesideTheRunKeepEveryMessage) {
    run_seeds("tossers", seeds(2001, 8), Shape{.most_bases = 12, .tossers = true}, "2000");
}

// A pack puts a new file under the base's name: the later line's limits
// must still be what it keeps, and every tossed message.
TEST(WholeRun, PacksBesideTheRunKeepTheLaterLinesLimits) {
    run_seeds("packers", seeds(3001, 8), Shape{.most_bases = 12, .tossers = true, .packers = true},
              "2000");
}

// On one CPU a run starts with one thread, which checks a base's name once,
// after its write, until a wait for another process starts a second thread.
TEST(WholeRun, OnOneCpuPacksAndTossesBesideTheRunKeepTheResultOfOnePass) {
    run_seeds("one CPU", seeds(4001, 10),
              Shape{.most_bases = 12, .tossers = true, .packers = true, .one_cpu = true}, "2000");
}

// Reproducers of faults of the whole run, each against what one pass over
// the lines would leave.

// `thousandths` of the command's wait in microseconds, for VEXTREL_DELAY:
// late calls that must add up to more than the wait grow with it.
std::string thousandths_of_the_wait(long long thousandths) {
    return std::to_string(std::chrono::microseconds(lock_wait).count() * thousandths / 1000);
}

// The run's own areas on one base wait for each other's lock: that wait is
// their own pass in turn, and must never use up the wait kept for a
// tosser's lock. Their turns add up to more than twice that wait.
TEST(OwnAreas, ManyLinesOnOneBaseNeverUseUpEachOthersWait) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "data files can be made late only in a native, dynamically linked run";
    const std::string before = message_base(1024, 9);
    std::string cfg;
    std::string lines;
    for (unsigned long i = 0; i < 120; ++i) {
        const std::string tag = testing::numbered("A", static_cast<long long>(i));
        cfg += "EchoArea " + tag + " msgs/a -$m" + std::to_string(i + 1) + "\n";
        lines += report_line({i + 1, 0, 0}, tag, "msgs/a");
    }
    run_case({.title = "120 lines, every data-file call 4 to 6 thousandths of the wait late",
              .files = {config(cfg), data("msgs/a.SQD", before, with_limits(before, 120, 0, 0))},
              .out = report(lines),
              .delay = thousandths_of_the_wait(4) + "-" + thousandths_of_the_wait(6) + ":7"});
}

// The same lines with a packer beside them, which locks the base a moment,
// copies it and renames the copy over it, every 150 ms or so: a base
// replaced while an area waited for the run's own areas is no base that
// another process kept from it, and never ends in "cannot lock".
TEST(OwnAreas, PacksWhileLinesOnOneBaseWaitForEachOther) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "data files can be made late only in a native, dynamically linked run";
    const std::string before = message_base(1024, 9);
    std::string cfg;
    std::string lines;
    for (unsigned long i = 0; i < 150; ++i) {
        const std::string tag = testing::numbered("A", static_cast<long long>(i));
        cfg += "EchoArea " + tag + " msgs/a -$m" + std::to_string(i + 1) + "\n";
        lines += report_line({i + 1, 0, 0}, tag, "msgs/a");
    }
    testing::TempDir dir;
    testing::TempDir capture;
    create(dir.path(), config(cfg));
    create(dir.path(), data("msgs/a.SQD", before));
    const Case c{.title = "150 lines, every data-file call up to 20 ms late, packs beside them",
                 .delay = "0-20000:5"};
    const pid_t packer = writer::start((dir.path() / "msgs/a.SQD").string(), true, 40, 5, 300000);
    const Outcome outcome = finish_command(start_command(dir.path(), capture.path(), c, 0));
    EXPECT_EQ(wait_for(packer), 0) << "the packer failed";
    EXPECT_EQ(outcome.exit_code, 0);
    compare_text("standard output", report(lines), outcome.out);
    compare("msgs/a.SQD", with_limits(before, 150, 0, 0), testing::read_file(dir / "msgs/a.SQD"));
}

TEST(OwnAreas, SixHundredLinesOverSevenBasesAnsweringLate) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "data files can be made late only in a native, dynamically linked run";
    // About 86 lines on each base, each holding its lock over a read, a
    // write and a close of 6 thousandths of the wait each (30 ms of 5 s):
    // half as much again as the wait in turns per base.
    constexpr int bases = 7;
    std::vector<File> files;
    std::string cfg;
    std::string lines;
    for (int i = 0; i < 600; ++i) {
        const std::string tag = "AREA" + std::to_string(i);
        const std::string path = "msgs/base" + std::to_string(i % bases);
        const Limits limits{static_cast<unsigned long>(i + 1), static_cast<unsigned long>(i % 9),
                            static_cast<unsigned long>(i % 30)};
        cfg += "EchoArea " + tag + " " + path + " -$m" + std::to_string(limits.max) + " -$s" +
               std::to_string(limits.skip) + " -$d" + std::to_string(limits.days) + "\n";
        lines += report_line(limits, tag, path);
    }
    for (int k = 0; k < bases; ++k) {
        const int last = 600 - bases + ((k - 600 % bases + bases) % bases);
        const std::string before = message_base(512, 20u + static_cast<unsigned>(k));
        files.push_back(data("msgs/base" + std::to_string(k) + ".SQD", before,
                             with_limits(before, static_cast<unsigned long>(last + 1),
                                         static_cast<unsigned long>(last % 9),
                                         static_cast<unsigned long>(last % 30))));
    }
    files.push_back(config(cfg));
    run_case({.title = "600 lines on 7 bases, each data-file call 6 thousandths of the wait late",
              .files = files,
              .out = report(lines),
              .delay = thousandths_of_the_wait(6) + "-" + thousandths_of_the_wait(6)});
}

// How many descriptors the command holds open on `name`, seen from outside.
int descriptors_on(pid_t pid, const fs::path& name) {
    int count = 0;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code gone;
        if (fs::read_symlink(entry.path(), gone) == name)
            ++count;
    }
    return count;
}

bool holds_open(pid_t pid, const fs::path& name) { return descriptors_on(pid, name) > 0; }

ino_t inode_of(const fs::path& name) {
    struct stat status {};
    return stat(name.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Packs `name`: a copy of it under a new name, renamed over it.
void pack_file(const fs::path& name, const std::string& bytes) {
    const fs::path copy = name.string() + ".pack";
    testing::write_file(copy.string(), bytes);
    fs::rename(copy, name);
}

// Area R waits for a lock a tosser holds while the later area Q is done.
// Then Q's base is packed, and R's too, into a new file that may take the
// inode number Q's old base had: R must still write its limits there, not
// take the file for Q's, which the run has set already.
TEST(Packing, AreaWaitingOnALockGetsItsValuesAfterAnotherBaseIsPacked) {
    if (windows_target())
        GTEST_SKIP() << "Windows renames no file over one that is open";
    const std::string r_before = message_base(1024, 31);
    const std::string r_packed = message_base(512, 32);
    const std::string q_before = message_base(300, 33);
    const Case c{.title = "R waits, Q is done, both are packed"};
    int reused = 0;
    constexpr int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        testing::TempDir dir;
        testing::TempDir capture;
        create(dir.path(), config("EchoArea R r -$m7 -$d3\nEchoArea Q q -$m8 -$s2\n"));
        create(dir.path(), data("r.SQD", r_before));
        create(dir.path(), data("q.SQD", q_before));
        const Holder tosser{"r.SQD", until_the_run_ends};
        const pid_t holder = start_holder(dir.path(), capture.path(), tosser);
        const Started started = start_command(dir.path(), capture.path(), c, 0);

        // Q is done once its base holds its limits and the command has let
        // go of it. Had Q waited for R, R would give up first, and the
        // report would say so.
        const std::string q_done = with_limits(q_before, 8, 2, 0);
        const auto q_finished = [&] {
            return testing::read_file(dir / "q.SQD") == q_done &&
                   !holds_open(started.pid, dir.path() / "q.SQD");
        };
        while (!q_finished() && !has_ended(started))
            usleep(1000);
        const ino_t q_old = inode_of(dir / "q.SQD");
        pack_file(dir / "q.SQD", testing::read_file(dir / "q.SQD"));
        pack_file(dir / "r.SQD", r_packed);
        reused += inode_of(dir / "r.SQD") == q_old;
        fs::remove(ready_file(capture.path(), tosser));

        const Outcome outcome = finish_command(started);
        EXPECT_EQ(wait_for(holder), 0) << "the lock holder failed";
        EXPECT_EQ(outcome.exit_code, 0);
        compare_text("standard output",
                     report("   7    0    3 R                         r\n"
                            "   8    2    0 Q                         q\n"),
                     outcome.out);
        compare("r.SQD", with_limits(r_packed, 7, 0, 3), testing::read_file(dir / "r.SQD"));
        compare("q.SQD", q_done, testing::read_file(dir / "q.SQD"));
    }
    // Whether the fault can show at all depends on the file system.
    std::printf("R's new base took Q's old inode number in %d of %d attempts\n", reused, attempts);
}

// A base locked three fifths of the wait, then packed into a new base that
// another tosser locks four fifths more: the area waits its wait in all,
// however often it starts over, and gives up before the second lock goes,
// which an area that started its wait over at the pack would still get.
TEST(HeaderLock, FiveSecondsInAllHoweverOftenTheAreaStartsOver) {
    if (windows_target())
        GTEST_SKIP() << "Windows renames no file over one that is open";
    const std::string before = message_base(1024, 31);
    const std::string packed = message_base(512, 32);
    testing::TempDir dir;
    testing::TempDir capture;
    create(dir.path(), config("EchoArea R r -$m7 -$d3\n"));
    create(dir.path(), data("r.SQD", before));
    const Holder first{"r.SQD", until_the_run_ends};
    const pid_t first_holder = start_holder(dir.path(), capture.path(), first);
    const Started started =
        start_command(dir.path(), capture.path(), {.title = "locked, packed, locked"}, 0);
    // The clock starts once the area has its base open and waits for it.
    while (!holds_open(started.pid, dir.path() / "r.SQD") && !has_ended(started))
        usleep(1000);
    const auto opened = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(opened + lock_wait * 3 / 5);
    create(dir.path(), data("r.new", packed));
    const Holder second{"r.new", until_the_run_ends};
    const pid_t second_holder = start_holder(dir.path(), capture.path(), second);
    fs::rename(dir / "r.new", dir / "r.SQD");
    fs::remove(ready_file(capture.path(), first));
    std::this_thread::sleep_until(opened + lock_wait * 7 / 5);
    fs::remove(ready_file(capture.path(), second));

    const Outcome outcome = finish_command(started);
    EXPECT_EQ(wait_for(first_holder), 0) << "the first lock holder failed";
    EXPECT_EQ(wait_for(second_holder), 0) << "the second lock holder failed";
    EXPECT_EQ(outcome.exit_code, 0);
    compare_text("standard output", report("Error: cannot lock r\n"), outcome.out);
    compare("r.SQD", testing::with_message_tossed(packed), testing::read_file(dir / "r.SQD"));
}

// A line slow on its base, which it holds locked, holds up the later lines
// of that base for as long as it takes: they wait for its turn to end, the
// run's own wait, and never for its lock, which would end in "cannot lock"
// after the wait. The later line is the next one, or the last one the
// run takes in hand while the slow one is the earliest, with the ring of
// turns gone round once (the first line, on a base of its own, is reported
// by then). Both rows run side by side and share one wait.
struct SlowBaseRow {
    const char* title;
    unsigned long between;  // lines on another base between the slow one and the later one
};

Installation slow_base_installation(const SlowBaseRow& row) {
    const std::string first = message_base(512, 71);
    const std::string slow = message_base(1024, 72);
    const std::string other = message_base(300, 73);
    Installation installation;
    std::string cfg = "EchoArea FIRST first -$m1\nEchoArea SLOW fault -$m2\n";
    installation.lines =
        report_line({1, 0, 0}, "FIRST", "first") + report_line({2, 0, 0}, "SLOW", "fault");
    for (unsigned long i = 0; i < row.between; ++i) {
        const std::string tag = testing::numbered("B", static_cast<long long>(i));
        cfg += "EchoArea " + tag + " other -$m" + std::to_string(3 + i) + "\n";
        installation.lines += report_line({3 + i, 0, 0}, tag, "other");
    }
    const unsigned long later = 3 + row.between;
    cfg += "EchoArea LATER fault -$m" + std::to_string(later) + " -$s4 -$d5\n";
    installation.lines += report_line({later, 4, 5}, "LATER", "fault");
    installation.files = {config(cfg), data("first.SQD", first, with_limits(first, 1, 0, 0)),
                          data("fault.SQD", slow, with_limits(slow, later, 4, 5))};
    if (row.between > 0)
        installation.files.push_back(
            data("other.SQD", other, with_limits(other, 2 + row.between, 0, 0)));
    return installation;
}

TEST(OwnAreas, LaterLinesWaitForASlowLineOfTheirBaseAsLongAsItTakes) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "data files can be made slow only in a native, dynamically linked run";
    const SlowBaseRow rows[] = {
        {"the next line", 0},
        {"as far on as the areas in hand reach", window_areas - 2},
    };
    struct Running {
        testing::TempDir dir;
        testing::TempDir capture;
        Installation installation;
        Started started{};
    };
    Running runs[std::size(rows)];
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        Running& run = runs[i];
        run.installation = slow_base_installation(rows[i]);
        for (const File& file : run.installation.files)
            create(run.dir.path(), file);
        // The first read of fault.SQD, the slow line's, pauses until the
        // case removes "paused" (or for twice the wait).
        run.started = start_command(run.dir.path(), run.capture.path(),
                                    {.title = rows[i].title, .fault = "pread:pause"}, 0);
    }
    // The later line has the base open once the command holds it twice:
    // the slow line holds it over its read.
    bool under_way = false;
    for (const Running& run : runs) {
        while (descriptors_on(run.started.pid, run.dir.path() / "fault.SQD") < 2 &&
               !has_ended(run.started))
            usleep(1000);
        under_way = under_way || !has_ended(run.started);
    }
    // Longer than a line waits for another program's lock.
    if (under_way)
        std::this_thread::sleep_for(longer_than_the_wait);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].title);
        const Running& run = runs[i];
        std::error_code gone;
        fs::remove(run.dir.path() / "paused", gone);
        const Outcome outcome = finish_command_within(run.started, guard_over_waits);
        EXPECT_EQ(outcome.exit_code, 0);
        compare_text("standard output", report(run.installation.lines), outcome.out);
        for (const File& file : run.installation.files)
            if (file.after)
                compare(file.name, *file.after, testing::read_file(run.dir / file.name));
    }
}

// A line that made way for an earlier one on its way to the same base
// waited for the run's own area: that wait never counts against its own
// wait for other programs. The earlier line R waits for a tosser's lock on
// its base until it gives up. Meanwhile a pack that takes no lock renames
// its copy over R's base, and that copy is the later line Q's base too, by
// a hard link: Q, which has it locked, then makes way for R, whose name
// leads there now. Once R has given up, Q waits for another tosser's lock
// on the base, and gets it.
TEST(OwnAreas, LineThatMadeWayForAnEarlierOneStillWaitsItsOwnFiveSeconds) {
    if (windows_target())
        GTEST_SKIP() << "Windows renames no file over one that is open";
    const std::string r_before = message_base(1024, 81);
    const std::string q_before = message_base(512, 82);
    testing::TempDir dir;
    testing::TempDir capture;
    create(dir.path(), config("EchoArea R r -$m7 -$d3\nEchoArea Q q -$m8 -$s2\n"));
    create(dir.path(), data("r.SQD", r_before));
    create(dir.path(), data("q.SQD", q_before));
    fs::create_hard_link(dir / "q.SQD", dir / "r.pack");
    const fs::path q_base = dir.path() / "q.SQD";
    const Holder r_tosser{"r.SQD", until_the_run_ends};
    const Holder q_tosser{"q.SQD", until_the_run_ends};
    const pid_t r_holder = start_holder(dir.path(), capture.path(), r_tosser);
    const pid_t q_holder = start_holder(dir.path(), capture.path(), q_tosser);
    const Started started =
        start_command(dir.path(), capture.path(), {.title = "R held, Q made way"}, 0);

    // Both lines have their bases open and wait for the tossers.
    while (!(holds_open(started.pid, dir.path() / "r.SQD") && holds_open(started.pid, q_base)) &&
           !has_ended(started))
        usleep(1000);
    fs::rename(dir / "r.pack", dir / "r.SQD");
    fs::remove(ready_file(capture.path(), q_tosser));
    EXPECT_EQ(wait_for(q_holder), 0) << "the lock holder of Q's base failed";
    // Q has its lock, finds R on its way to the base and lets go of it.
    while (holds_open(started.pid, q_base) && !has_ended(started))
        usleep(1000);
    const pid_t second_q_holder = start_holder(dir.path(), capture.path(), q_tosser);
    // Q is back once R has given up, and waits for the lock.
    while (!holds_open(started.pid, q_base) && !has_ended(started))
        usleep(1000);
    fs::remove(ready_file(capture.path(), q_tosser));
    const Outcome outcome = finish_command_within(started, guard_over_waits);
    fs::remove(ready_file(capture.path(), r_tosser));
    EXPECT_EQ(wait_for(second_q_holder), 0) << "the second lock holder of Q's base failed";
    EXPECT_EQ(wait_for(r_holder), 0) << "the lock holder of R's base failed";
    EXPECT_EQ(outcome.exit_code, 0);
    compare_text("standard output",
                 report("Error: cannot lock r\n"
                        "   8    2    0 Q                         q\n"),
                 outcome.out);
    const std::string tossed_twice =
        testing::with_message_tossed(testing::with_message_tossed(q_before));
    compare("q.SQD", with_limits(tossed_twice, 8, 2, 0), testing::read_file(q_base));
    EXPECT_TRUE(fs::equivalent(dir / "r.SQD", q_base)) << "r.SQD is no longer Q's base";
}

// On one CPU the run's own thread makes the updates until one waits for
// another process: then a thread goes on at once with the areas after it,
// and another when that one waits too, so that a tosser's lock holds up its
// own area and no other.
TEST(HeaderLock, OnOneCpuHeldLocksHoldUpOnlyTheirOwnAreas) {
    const std::string busy_before = message_base(1024, 41);
    std::string cfg = "EchoArea BUSY busy -$m5 -$d9\nEchoArea BUSY2 busy2 -$m4\n";
    std::string lines = report_line({5, 0, 9}, "BUSY", "busy") + report_line({4, 0, 0}, "BUSY2", "busy2");
    // Few enough later areas that a loaded machine (a wine server that
    // thirty cases share) updates them well within the held areas' wait.
    std::vector<File> files;
    for (unsigned long i = 0; i < 20; ++i) {
        const std::string path = "msgs/later" + std::to_string(i);
        const std::string before = message_base(512, 50u + static_cast<unsigned>(i));
        cfg += "EchoArea LATER" + std::to_string(i) + " " + path + " -$m" + std::to_string(i + 1) +
               "\n";
        lines += report_line({i + 1, 0, 0}, "LATER" + std::to_string(i), path);
        files.push_back(data(path + ".SQD", before, with_limits(before, i + 1, 0, 0)));
    }
    testing::TempDir dir;
    testing::TempDir capture;
    create(dir.path(), config(cfg));
    create(dir.path(), data("busy.SQD", busy_before));
    create(dir.path(), data("busy2.SQD", busy_before));
    for (const File& file : files)
        create(dir.path(), file);
    const Holder tosser{"busy.SQD", until_the_run_ends};
    const Holder tosser2{"busy2.SQD", until_the_run_ends};
    const pid_t holder = start_holder(dir.path(), capture.path(), tosser);
    const pid_t holder2 = start_holder(dir.path(), capture.path(), tosser2);
    const Started started = start_command(dir.path(), capture.path(),
                                          {.title = "first two areas held", .one_cpu = true}, 0);

    const auto later_done = [&] {
        for (const File& file : files)
            if (testing::read_file(dir / file.name) != *file.after)
                return false;
        return true;
    };
    // The held areas wait up to their wait for their locks, which are let
    // go once every later area is done. Had the later areas waited for the
    // held ones, those would give up first, and the report would say so.
    while (!later_done() && !has_ended(started))
        usleep(1000);
    fs::remove(ready_file(capture.path(), tosser));
    fs::remove(ready_file(capture.path(), tosser2));

    const Outcome outcome = finish_command(started);
    EXPECT_EQ(wait_for(holder), 0) << "the lock holder failed";
    EXPECT_EQ(wait_for(holder2), 0) << "the second lock holder failed";
    EXPECT_EQ(outcome.exit_code, 0);
    expect_same("standard output", text_output(report(lines)), outcome.out);
    const std::string tossed = testing::with_message_tossed(busy_before);
    compare("busy.SQD", with_limits(tossed, 5, 0, 9), testing::read_file(dir / "busy.SQD"));
    compare("busy2.SQD", with_limits(tossed, 4, 0, 0), testing::read_file(dir / "busy2.SQD"));
}

// The run's own thread, making an update on one CPU, holds a descriptor as
// any of its threads does: under a limit that leaves one descriptor for a
// data file, the area after one whose lock stays held still gets it once
// the held one gives up, never "Out of memory".
TEST(DescriptorLimit, OnOneCpuAHeldAreaLeavesTheNextItsDescriptor) {
    if (!environment("VEXTREL_WRAPPER").empty())
        GTEST_SKIP() << "the limit must reach the command itself: wine and qemu run no command "
                        "of this machine, and valgrind refuses to change the limit";
    const std::string busy = message_base(1024, 61);
    const std::string free_before = message_base(512, 62);
    // Where the next area took a descriptor too many, it lost the race for
    // it in about every second run.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        run_case(
            {.title = "first area held past its wait, prlimit --nofile=5, one CPU",
             .files = {config("EchoArea BUSY busy -$m5\nEchoArea FREE free -$m6\n"),
                       // The holder tosses a message before it lets go.
                       data("busy.SQD", busy, testing::with_message_tossed(busy)),
                       data("free.SQD", free_before, with_limits(free_before, 6, 0, 0))},
             .out = report("Error: cannot lock busy\n" + report_line({6, 0, 0}, "FREE", "free")),
             .wrapper = "prlimit --nofile=5",
             .holders = {{"busy.SQD", until_the_run_ends}},
             .one_cpu = true});
    }
}

// An area's header update takes one descriptor at a time, and a lookup in
// another letter case one more: the run must fit any limit that leaves
// room for one update beside the standard streams.
TEST(DescriptorLimit, EveryAreaIsUpdatedUnderASmallLimit) {
    if (!environment("VEXTREL_WRAPPER").empty())
        GTEST_SKIP() << "the limit must reach the command itself: wine and qemu run no command "
                        "of this machine, and valgrind refuses to change the limit";
    const fs::path sample = fs::path(VEXTREL_SOURCE_DIR) / "examples/sample";
    std::vector<File> sample_files = {config(testing::read_file((sample / "Squish.cfg").string()))};
    const struct {
        const char* name;
        Limits limits;
        bool patched;
    } sample_bases[] = {{"netmail", {500, 0, 60}, true}, {"bad", {100, 0, 0}, true},
                        {"dupes", {100, 0, 7}, true},    {"sysop", {200, 20, 30}, true},
                        {"fidonews", {}, false},         {"localtest", {}, false}};
    for (const auto& base : sample_bases) {
        const std::string name = std::string("msgs/") + base.name + ".SQD";
        const std::string before = testing::read_file((sample / name).string());
        sample_files.push_back(data(
            name, before,
            base.patched ? with_limits(before, base.limits.max, base.limits.skip, base.limits.days)
                         : before));
    }
    // The report as checked in, whose text line ends are this system's.
    run_case({.title = "the sample installation under prlimit --nofile=6",
              .files = sample_files,
              .out = testing::read_file(
                  (fs::path(VEXTREL_SOURCE_DIR) / "examples/sample-report.txt").string()),
              .wrapper = "prlimit --nofile=6"});

    const Installation exact = many_areas(3000, "msgs/area", "msgs/area", ".SQD");
    const Installation lower = many_areas(3000, "Msgs/Area", "msgs/area", ".sqd");
    const struct {
        int descriptors;
        const Installation& installation;
        const char* stored;
    } rows[] = {{8, exact, "as written"},     {16, exact, "as written"},
                {24, exact, "as written"},    {36, exact, "as written"},
                {8, lower, "in lower case"},  {16, lower, "in lower case"},
                {24, lower, "in lower case"}, {36, lower, "in lower case"}};
    for (const auto& row : rows) {
        const std::string title = "3000 areas stored " + std::string(row.stored) +
                                  " under prlimit --nofile=" + std::to_string(row.descriptors);
        run_case({.title = title.c_str(),
                  .files = row.installation.files,
                  .out = report(row.installation.lines),
                  .wrapper = "prlimit --nofile=" + std::to_string(row.descriptors)});
    }
}

// A listing that finds the descriptors used up once is no missing name.
TEST(FolderListing, FirstListingWithoutADescriptorFindsEveryArea) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "file calls can be made to fail only in a native, dynamically linked run";
    const Installation lower = many_areas(3000, "Msgs/Area", "msgs/area", ".sqd");
    run_case({.title = "opendir fails once with EMFILE",
              .files = lower.files,
              .out = report(lower.lines),
              .fault = "opendir:emfile"});
}

// A folder whose listing fails part way is not taken as listed whole: its
// area is not found, and the next area in it lists it again and is found.
// On one CPU, so that the second area does not share the first's listing.
TEST(FolderListing, ListingThatFailsPartWayIsNotKept) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "file calls can be made to fail only in a native, dynamically linked run";
    const std::string before = message_base(1024, 41);
    run_case({.title = "the first readdir of faultmsgs fails with EIO",
              .files = {config("EchoArea ONE faultmsgs/One -$m1\nEchoArea TWO faultmsgs/Two -$m2\n"),
                        data("faultmsgs/one.sqd", before),
                        data("faultmsgs/two.sqd", before, with_limits(before, 2, 0, 0))},
              .out = report("Error: cannot find faultmsgs/One\n"
                            "   2    0    0 TWO                       faultmsgs/Two\n"),
              .fault = "readdir:eio",
              .one_cpu = true});
}

// An earlier line whose base is stored in another letter case waits for a
// descriptor to list its folder, while a later line names the base as
// stored: the earlier one may be on its way to that base, so the later one
// lets it go first, and wins.
TEST(FolderListing, EarlierLineWaitingToListItsFolderStillGoesFirst) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "file calls can be made to fail only in a native, dynamically linked run";
    const std::string before = message_base(1024, 41);
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        run_case({.title = "the first listing finds no descriptor",
                  .files = {config("EchoArea A msgs/BASE -$m1\nEchoArea B msgs/Base -$m2\n"),
                            data("msgs/Base.SQD", before, with_limits(before, 2, 0, 0))},
                  .out = report("   1    0    0 A                         msgs/BASE\n"
                                "   2    0    0 B                         msgs/Base\n"),
                  .fault = "opendir:emfile"});
    }
}

// A listing that finds no memory ends the run as memory running out does:
// the lines of the areas updated, in order, then "Out of memory" and 255,
// never a run that ends well with areas not found.
TEST(FolderListing, ListingWithoutMemoryEndsTheRunWith255) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "file calls can be made to fail only in a native, dynamically linked run";
    const Installation exact = many_areas(20, "exact/a", "exact/a", ".SQD");
    const Installation lower = many_areas(3000, "Msgs/Area", "msgs/area", ".sqd");
    testing::TempDir dir;
    testing::TempDir capture;
    std::vector<File> bases(exact.files.begin(), exact.files.end() - 1);
    bases.insert(bases.end(), lower.files.begin(), lower.files.end() - 1);
    for (const File& file : bases)
        create(dir.path(), file);
    create(dir.path(), config(exact.files.back().bytes + lower.files.back().bytes));
    const Case c{.title = "opendir fails with ENOMEM", .fault = "opendir:enomem"};
    const Outcome outcome = finish_command(start_command(dir.path(), capture.path(), c, 0));
    EXPECT_EQ(outcome.exit_code, 255);
    EXPECT_EQ(outcome.err, "");

    compare_text("standard output",
                 banner + lines_of_the_areas_updated(dir.path(), bases, exact.lines + lower.lines) +
                     "Out of memory\n",
                 outcome.out);
}

// The first area's open finds no memory while the areas after it are taken
// by threads that sleep a moment at every reading of the clock: an area
// taken but not started once memory ran out is passed over, and must still
// let the later ones that wait for its turn go on. Every run ends, with the
// lines of the areas updated, in order, then "Out of memory" and 255.
TEST(Memory, OpenWithoutMemoryPartWayEndsEveryRunWith255) {
    if (!faults_reach_the_command())
        GTEST_SKIP() << "file calls can be made to fail only in a native, dynamically linked run";
    const Installation later = many_areas(40, "msgs/a", "msgs/a", ".SQD");
    const std::string first = message_base(1024, 7);
    const std::vector<File> bases(later.files.begin(), later.files.end() - 1);
    const std::string cfg = "EchoArea FIRST fault -$m1\n" + later.files.back().bytes;
    // Where a passed-over area kept the later ones waiting, about every
    // second run never ended.
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        testing::TempDir dir;
        testing::TempDir capture;
        create(dir.path(), data("fault.SQD", first));
        for (const File& file : bases)
            create(dir.path(), file);
        create(dir.path(), config(cfg));
        const std::string seed = std::to_string(run + 1);
        const Case c{.title = "the first open fails with ENOMEM, noise at every clock reading",
                     .fault = "open:enomem",
                     .clock_delay = "0-20000:" + seed};
        const Outcome outcome = finish_command_within(
            start_command(dir.path(), capture.path(), c, 0), std::chrono::seconds(60));
        EXPECT_EQ(outcome.exit_code, 255);
        EXPECT_EQ(outcome.err, "");
        compare("the area without memory", first, testing::read_file(dir / "fault.SQD"));
        compare_text("standard output",
                     banner + lines_of_the_areas_updated(dir.path(), bases, later.lines) +
                         "Out of memory\n",
                     outcome.out);
    }
}

}  // namespace
}  // namespace vextrel
