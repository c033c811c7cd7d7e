// Output files as Windows has them: names the system takes for its devices, and the attributes a
// replaced file keeps.
#include <gtest/gtest.h>

#include <cstring>

#include <windows.h>

#include "e2e_support.h"

namespace e2e {
namespace {

std::vector<std::string> readToken(const std::string& path)
{
    return {"--command", "readtoken", "--slot", "3", "--path", path};
}

// NUL (in any spelling the system reads as NUL, in any folder) discards what is written to it:
// the token is read and thrown away, the run succeeds, and no temporary is left in the folder.
TEST(WindowsOutputFiles, DeviceNamesAreWrittenInPlace)
{
    Bench bench(Bus::Standin);
    bench.plug(xolBoard());
    CreateDirectoryA("x", nullptr);
    for (const char* path : {"NUL", "nul.txt", "NUL.", "nul ", "x\\NUL"}) {
        SCOPED_TRACE(path);
        const ProgramRun run = bench.run(readToken(path));
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        for (const std::string& name : filesIn("."))
            EXPECT_FALSE(_strnicmp(name.c_str(), "nul", 3) == 0 || name.find(".tmp") != std::string::npos)
                << name << " was made";
        EXPECT_EQ(filesIn("x"), std::vector<std::string>());
    }
}

// A replaced file keeps its attributes: hidden and system stay set, and an ordinary file gets
// neither.
TEST(WindowsOutputFiles, ReplacedFileKeepsItsAttributes)
{
    Bench bench(Bus::Standin);
    const xolsim::XolDeviceState board = xolBoard();
    bench.plug(board);
    const std::string token(board.tokens.at(3).begin(), board.tokens.at(3).end());
    struct Case {
        const char* name;
        DWORD attributes;
    };
    const Case cases[] = {
        {"hidden.bin", FILE_ATTRIBUTE_HIDDEN},
        {"system.bin", FILE_ATTRIBUTE_SYSTEM},
        {"both.bin", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {"plain.bin", 0},
    };
    constexpr DWORD watched = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir::write(c.name, "old content");
        if (c.attributes != 0) {
            ASSERT_TRUE(SetFileAttributesA(c.name, c.attributes));
        }
        const ProgramRun run = bench.run(readToken(c.name));
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(ScratchDir::read(c.name), token);
        EXPECT_EQ(GetFileAttributesA(c.name) & watched, c.attributes);
    }
}

} // namespace
} // namespace e2e
