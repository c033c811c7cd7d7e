// Arguments as Windows hands them to xolcli, in UTF-16: a character the ANSI code page lacks must
// not become a look-alike that names another file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <windows.h>

#include "e2e_support.h"

namespace e2e {
namespace {

TEST(WindowsArguments, OutputPathBeyondTheCodePageNamesNoOtherFile)
{
    struct Case {
        const char* name;
        const char* given; // UTF-8
        const char* lookAlike;
    };
    const Case cases[] = {
        {"letter", u8"t\u014dken.bin", "token.bin"},
        {"division slash", u8"x\u2215token.bin", "x/token.bin"},
    };
    Bench bench(Bus::Standin);
    bench.plug(xolBoard());
    CreateDirectoryA("x", nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir::write(c.lookAlike, "kept");
        const ProgramRun run = bench.run({"--command", "readtoken", "--slot", "3", "--path", c.given});
        EXPECT_EQ(ScratchDir::read(c.lookAlike), "kept") << run.out << run.err;
        EXPECT_EQ(run.status, 1) << run.out << run.err;
    }
}

// A folder named as input is "Is a directory" whatever characters of the ANSI code page its name
// holds: in code page 932 the second byte of 表 is a backslash. A name the code page cannot
// spell is left to the runs in other code pages; XOL_TEST_CODE_PAGE names the one a run must be
// in.
TEST(WindowsArguments, InputFolderNamedInTheCodePageIsAFolder)
{
    if (const char* page = std::getenv("XOL_TEST_CODE_PAGE")) {
        ASSERT_EQ(GetACP(), static_cast<UINT>(std::atoi(page)));
    }
    struct Case {
        const char* name;
        const wchar_t* folder;
    };
    const Case cases[] = {
        {"ascii", L"folder"},
        {"latin", L"dossier-\u00e9"},
        {"euro", L"\u20acuro"}, // 0x80 in code page 1252
        {"kanji", L"\u8868"},
    };
    Bench bench(Bus::Standin);
    bench.plug(xolBoard());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char ansi[64];
        BOOL lossy = FALSE;
        const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, c.folder, -1, ansi,
                                               sizeof ansi, nullptr, &lossy);
        if (length == 0 || lossy) {
            continue;
        }
        ASSERT_TRUE(CreateDirectoryW(c.folder, nullptr));
        char utf8[64];
        ASSERT_GT(WideCharToMultiByte(CP_UTF8, 0, c.folder, -1, utf8, sizeof utf8, nullptr, nullptr), 0);
        const ProgramRun run = bench.run({"--command", "writetoken", "--token", utf8, "--slot", "3"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("Cannot open \"" + std::string(ansi) + "\" for reading: Is a directory"),
                  std::string::npos)
            << run.err;
    }
}

} // namespace
} // namespace e2e
