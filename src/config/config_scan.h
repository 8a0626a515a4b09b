// Configuration scanning: walks the Squish configuration file once and stops
// at every area line the run acts on, filling the driver's record with that
// area's tag, base path and limits.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/files.h"
#include "common/folded_names.h"
#include "config/area_settings.h"
#include "config/line_reader.h"

namespace vextrel {

/// The configuration file as the line reader's source of bytes.
class FileSource : public ByteSource {
  public:
    InputFile file;
    std::function<void()> before_reading;

    bool read(unsigned char* bytes, std::size_t size, std::size_t& count) override {
        if (before_reading)
            before_reading();
        return file.read(bytes, size, count);
    }
};

enum class ScanStep { area, end_of_file, read_error };

/// One pass over a configuration, from its first line to its end.
class ConfigScanner {
  public:
    ConfigScanner() = default;
    // The reader refers to the scanner's own file.
    ConfigScanner(const ConfigScanner&) = delete;
    ConfigScanner& operator=(const ConfigScanner&) = delete;

    /// Opens the configuration file `name`, or the stored name that matches
    /// it without regard to case; false when neither opens.
    [[nodiscard]] bool open(const std::string& name, NameLookup& names);

    /// Scans `source` instead of a file. Used by tests.
    void scan_bytes(ByteSource& source);

    /// Calls `call` before each read of the file, which may wait (a pipe, a
    /// slow file server); none once it is null.
    void before_each_read(std::function<void()> call) { file_.before_reading = std::move(call); }

    /// Advances to the next selected area and fills `area` with it. After
    /// the last one, tells the end of the configuration from a read error;
    /// no area follows either.
    ScanStep next_area(AreaSettings& area);

  private:
    FileSource file_;
    std::optional<LineReader> reader_;
};

}  // namespace vextrel
