// The names the Windows build hands to CreateFileW: full, with the prefix
// that lifts MAX_PATH from 260 characters on, and devices told from files.
// Wine opens long names even without the prefix, so only these rows show
// that a real Windows gets it.
#include "common/files_platform.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace vextrel {
namespace {

using platform::names_a_device;
using platform::system_name;

std::wstring current_folder() {
    std::wstring folder(GetCurrentDirectoryW(0, nullptr), L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    return folder;
}

std::string narrow(const std::wstring& text) {
    std::string bytes;
    for (wchar_t c : text)
        bytes += static_cast<char>(c);
    return bytes;
}

TEST(SystemName, MakesTheNameFullAndLiftsMaxPathFromItsLength) {
    const std::wstring here = current_folder();
    ASSERT_LT(here.size(), 200u) << "the rows need a current folder of under 200 characters";
    // A relative name whose full form is `length` characters long.
    const auto relative_of_full_length = [&](std::size_t length) {
        return std::wstring(length - here.size() - 1, L'r');
    };
    const std::wstring long_part(300, L'x');
    struct Row {
        const char* title;
        std::wstring name;
        std::wstring expect;
    };
    const Row rows[] = {
        {"relative", L"msgs\\echo.SQD", here + L"\\msgs\\echo.SQD"},
        {"dots and slashes", L"C:/a/./b/../c.SQD", L"C:\\a\\c.SQD"},
        // MAX_PATH counts the closing null: 259 characters still open
        // without the prefix, 260 do not.
        {"259 characters", relative_of_full_length(259), here + L"\\" + relative_of_full_length(259)},
        {"260 characters", relative_of_full_length(260),
         L"\\\\?\\" + here + L"\\" + relative_of_full_length(260)},
        {"a long drive path", L"C:\\m\\" + long_part, L"\\\\?\\C:\\m\\" + long_part},
        {"a long drive path with slashes", L"C:/m/" + long_part, L"\\\\?\\C:\\m\\" + long_part},
        {"a long share path", L"\\\\host\\share\\" + long_part,
         L"\\\\?\\UNC\\host\\share\\" + long_part},
        {"a long path in the device namespace", L"\\\\.\\C:\\" + long_part,
         L"\\\\?\\C:\\" + long_part},
        {"a long //?/ path", L"//?/C:/" + long_part, L"\\\\?\\C:\\" + long_part},
        // Taken as they stand, as the system takes them.
        {"a \\\\?\\ name", L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
        {"a \\??\\ name", L"\\??\\C:\\a\\..\\b", L"\\??\\C:\\a\\..\\b"},
        {"the empty name", L"", L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        EXPECT_EQ(system_name(narrow(row.name)), row.expect);
    }
}

TEST(SystemName, TakesTheBytesInTheAnsiCodePage) {
    // 0xC4 is U+00C4 in code page 1252, U+2500 in 437 and no letter in UTF-8.
    if (GetACP() != 1252)
        GTEST_SKIP() << "the row is for code page 1252, and this system's is " << GetACP();
    EXPECT_EQ(system_name("C:\\\xc4rger.SQD"), L"C:\\\u00c4rger.SQD");
}

TEST(NamesADevice, OnlyADrivesAShareOrAVolumesPathIsAFile) {
    struct Row {
        const wchar_t* name;
        bool device;
    };
    const Row rows[] = {
        {L"C:\\SQUISH\\MSGS\\ECHO.SQD", false},
        {L"\\\\host\\share\\ECHO.SQD", false},
        {L"\\\\.\\C:\\SQUISH\\ECHO.SQD", false},
        {L"\\\\?\\c:\\SQUISH\\ECHO.SQD", false},
        {L"\\??\\C:\\SQUISH\\ECHO.SQD", false},
        {L"\\\\?\\UNC\\host\\share\\ECHO.SQD", false},
        {L"\\\\?\\unc\\host\\share\\ECHO.SQD", false},
        {L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\ECHO.SQD", false},
        // What a legacy device name resolves to, and what else a namespace holds.
        {L"\\\\.\\COM1", true},
        {L"\\\\.\\NUL", true},
        {L"\\\\?\\COM1.SQD", true},
        {L"\\\\.\\C:.SQD", true},
        {L"\\\\.\\pipe\\squish.SQD", true},
        {L"\\\\.\\mailslot\\squish.SQD", true},
        {L"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\squish.SQD", true},
        {L"\\??\\PIPE\\squish.SQD", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrow(row.name));
        EXPECT_EQ(names_a_device(row.name), row.device);
    }
}

TEST(NamesADevice, LegacyDeviceNamesResolveToDevices) {
    for (const char* name : {"COM1.SQD", "NUL", "CON", "LPT1.SQD", "msgs\\NUL.SQD"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(names_a_device(system_name(name)));
    }
}

}  // namespace
}  // namespace vextrel
