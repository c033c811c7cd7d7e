// Where libusb is found. By its run-time name: a machine with only libusb's run-time package has
// no "libusb-1.0.so", just the versioned "libusb-1.0.so.0". The probe program runs in a mount
// namespace in which every file of the machine's libusb reads as empty, which the loader refuses
// like a missing one; a copy under the versioned name alone is on its search path. In the folder
// beside the library first: a copy of the library with a libusb in its vemoapi folder, another
// on LD_LIBRARY_PATH.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "loaded_libusb.h"

namespace {

using testkit::libusbFiles;

struct ShellRun {
    int status = -1;
    std::string out;
};

ShellRun shell(const std::string& command)
{
    ShellRun run;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            run.out += buffer;
        run.status = pclose(pipe);
    }
    return run;
}

// `program` in a private mount namespace with the machine's libusb hidden and `searchDir` on
// the loader's path; `isolated` tells whether such a namespace could be made at all.
ShellRun withoutMachineLibusb(const std::string& searchDir, const std::string& program, bool& isolated)
{
    std::string script = "set -e; ";
    for (const std::string& file : libusbFiles())
        script += "mount --bind /dev/null '" + file + "'; ";
    std::string unshare = "/usr/bin/unshare ";
    if (geteuid() != 0)
        unshare += "--map-root-user ";
    unshare += "--mount --propagation private sh -c \"" + script;
    isolated = shell(unshare + "true\" 2>/dev/null").status == 0;
    return shell("LD_LIBRARY_PATH='" + searchDir + "' " + unshare + "exec '" + program +
                 "'\" 2>/dev/null");
}

TEST(LibusbName, VersionedNameAloneIsEnough)
{
    std::set<std::string> files = libusbFiles();
    ASSERT_FALSE(files.empty()) << "Debian's libusb is not installed";
    const char* tmp = std::getenv("XOL_TEST_TMP");
    std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") / "versioned-only";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(*files.begin(), dir / "libusb-1.0.so.0");

    bool isolated = false;
    ShellRun versioned = withoutMachineLibusb(dir.string(), XOL_LIBUSB_PROBE, isolated);
    if (!isolated)
        GTEST_SKIP() << "no mount namespace can be made here to hide libusb";
    // libusb may find no USB file system here; any result but "not found" shows it was loaded.
    EXPECT_NE(versioned.out, "10002\n");
    EXPECT_FALSE(versioned.out.empty());

    std::filesystem::remove(dir / "libusb-1.0.so.0");
    ShellRun none = withoutMachineLibusb(dir.string(), XOL_LIBUSB_PROBE, isolated);
    EXPECT_EQ(none.out, "10002\n");
}

// The stand-in lacking libusb_init tells itself apart by the listing's failure; a working libusb
// is named by the file the process holds.
TEST(LibusbFolder, BesideTheLibraryBeforeTheSearchPath)
{
    namespace fs = std::filesystem;
    const std::string working = XOL_STANDIN_LIB_DIR, lacking = XOL_STANDIN_NO_INIT_DIR;
    const std::string failed = "30000 libusb symbol \"libusb_init\" not found\n";
    const char* tmp = std::getenv("XOL_TEST_TMP");
    const fs::path root = fs::path(tmp ? tmp : "/tmp") / "libusb-folder";
    const std::string beside = (root / "lib" / "vemoapi").string();
    struct Case {
        const char* what;
        std::string besideFrom; // the libusb copied into the vemoapi folder, if any
        const char* besideName;
        std::string searchPath;
        bool relative; // the library loaded by a relative path, the host moving away after
        std::string loaded;     // the file taken, when it works
    };
    const std::vector<Case> cases{
        {"a working one beside, a lacking one on the search path", working, "libusb-1.0.so",
         lacking, false, beside + "/libusb-1.0.so"},
        {"a lacking one beside, a working one on the search path", lacking, "libusb-1.0.so",
         working, false, ""},
        {"the versioned name beside, the plain one on the search path", working,
         "libusb-1.0.so.0", lacking, false, beside + "/libusb-1.0.so.0"},
        {"none beside: the search path", "", "", working, false, working + "/libusb-1.0.so"},
        {"the library found by a relative path, the host in another folder since", working,
         "libusb-1.0.so", lacking, true, beside + "/libusb-1.0.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        fs::create_directories(beside);
        fs::copy_file(XOL_VEMOAPI_FILE, root / "lib" / "libvemoapi.so");
        if (!c.besideFrom.empty())
            fs::copy_file(c.besideFrom + "/libusb-1.0.so", fs::path(beside) / c.besideName);
        const std::string library =
            c.relative ? "lib/libvemoapi.so" : (root / "lib" / "libvemoapi.so").string();
        const std::string errors = (root / "stderr").string();
        ShellRun run = shell("cd '" + root.string() + "' && LD_LIBRARY_PATH='" + c.searchPath +
                             "' '" XOL_FOLDER_PROBE "' '" + library + "' " +
                             (c.relative ? "/ " : "") + "2>'" + errors + "'");
        std::ifstream err(errors);
        std::stringstream text;
        text << err.rdbuf();
        EXPECT_EQ(run.status, 0) << text.str();
        if (c.loaded.empty())
            EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), failed) << run.out;
        else
            EXPECT_EQ(run.out, "0 Success\n" + c.loaded + "\n") << text.str();
    }
}

} // namespace
