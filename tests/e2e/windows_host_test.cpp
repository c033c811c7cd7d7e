// Host programs built from the header alone and linked either way the toolchain offers: with the
// runtime linked in (as this project links), and the toolchain's default, the shared runtime
// DLLs beside the program. Every operation that fails inside the library must come back with its
// status and text to either, never end the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "e2e_support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> listed(const std::string& commaSeparated)
{
    std::vector<std::string> items;
    std::stringstream in(commaSeparated);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            items.push_back(item);
    return items;
}

void copyInto(const std::string& file, const fs::path& folder)
{
    fs::copy_file(file, folder / fs::path(file).filename(), fs::copy_options::overwrite_existing);
}

// A folder of the bench holding the host program, the runtime DLLs it is shipped with and the
// installed library; the path of the program there.
std::string installHost(Bench& bench, const std::string& program, const std::vector<std::string>& runtime)
{
    const fs::path folder = bench.dir.path("host");
    fs::create_directory(folder);
    for (const std::string& file : runtime)
        copyInto(file, folder);
    copyInto(program, folder);
    copyInto(setting("XOL_E2E_PREFIX") + "/bin/libvemoapi.dll", folder);
    return (folder / fs::path(program).filename()).string();
}

TEST(WindowsHosts, EveryOperationAnswersWhateverRuntimeTheHostLinks)
{
    struct Host {
        const char* name;
        std::string program;
        std::vector<std::string> runtime;
    };
    const Host hosts[] = {
        {"static", setting("XOL_STATIC_HOST"), {}},
        {"default", setting("XOL_DEFAULT_HOST"), listed(setting("XOL_DEFAULT_HOST_RUNTIME"))},
    };
    const std::string installed = setting("XOL_E2E_PREFIX") + "/bin/";
    const std::string noLibusb = "Fatal error: Can not find libusb shared object";
    const std::string head = "version: 3.0.0.1119(DBG)\n";
    for (const Host& host : hosts) {
        SCOPED_TRACE(host.name);
        Bench bench(Bus::Standin);
        bench.plug(xolBoard());
        const std::string program = installHost(bench, host.program, host.runtime);
        const fs::path folder = fs::path(program).parent_path();
        const std::vector<std::string> env = bench.command({}).env;

        ProgramRun run = runProgram(program, {}, env);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, written(head +
                                   "getavailabletargets: 0x30000 " + noLibusb + "\n"
                                   "deviceid: 0x10002 " + noLibusb + "\n"
                                   "readtoken: 0x10002 " + noLibusb + "\n"
                                   "deviceid with 10 ms: 0x10002 " + noLibusb + "\n"
                                   "deviceid of no device: 0x10002 " + noLibusb + "\n"))
            << run.err;

        copyInto(installed + "libusb-1.0.dll", folder);
        run = runProgram(program, {}, env);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, written(head +
                                   "getavailabletargets: 0x0 Success\n"
                                   "devices: 1\n"
                                   "deviceid: 0x0 Success\n"
                                   "readtoken: 0x0 Success\n"
                                   "deviceid with 10 ms: 0x30006 Timeout value is too small\n"
                                   "deviceid of no device: 0x30003 Device not found\n"))
            << run.err;
    }
}

// A host that loads the library after the shared runtime is in the process, unloads it and loads
// it again, its operations failing and succeeding on four threads at once.
TEST(WindowsHosts, LibraryLoadedAfterTheSharedRuntimeAnswersEveryCycle)
{
    Bench bench(Bus::Standin);
    bench.plug(xolBoard());
    const std::string program = installHost(bench, setting("XOL_LOADING_HOST"),
                                            listed(setting("XOL_DEFAULT_HOST_RUNTIME")));
    const std::vector<std::string> env = bench.command({}).env;
    const std::string noLibusb = "0x30000 Fatal error: Can not find libusb shared object";

    ProgramRun run = runProgram(program, {}, env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, written("cycle 1: " + noLibusb + "\ncycle 2: " + noLibusb + "\n")) << run.err;

    copyInto(setting("XOL_E2E_PREFIX") + "/bin/libusb-1.0.dll", fs::path(program).parent_path());
    run = runProgram(program, {}, env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, written("cycle 1: 0x0 Success\ncycle 2: 0x0 Success\n")) << run.err;
}

} // namespace
} // namespace e2e
