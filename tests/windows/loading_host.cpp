// A Windows host that loads the library itself, after the shared compiler runtime that some other
// part of the process (a plug-in, a toolkit) already brought in: twice over, unloading it in
// between, with operations failing or succeeding inside the library on several threads at once.
// Prints one line a round for the test that runs it to compare.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <vemoapi.h>

namespace {

using Acquire = IVemoAPI* (*)();
using Release = void (*)();

// Every thread's status and text, the same for all threads or the round says so.
std::string round(IVemoAPI* api)
{
    constexpr int threads = 4;
    std::vector<std::string> answers(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([api, &answer = answers[t]] {
            static thread_local _soc_device_info_arr_t targets;
            for (int i = 0; i < 20; ++i) {
                _error_msg_t msg;
                char line[sizeof msg.text + 16];
                std::snprintf(line, sizeof line, "0x%lx %s", api->getavailabletargets(&targets, &msg),
                              msg.text);
                if (answer.empty())
                    answer = line;
                else if (answer != line)
                    answer += std::string(" then ") + line;
            }
        });
    for (std::thread& t : running)
        t.join();
    for (const std::string& answer : answers)
        if (answer != answers[0])
            return "threads differ: " + answers[0] + " / " + answer;
    return answers[0];
}

} // namespace

int main()
{
    const char* runtime = sizeof(void*) == 4 ? "libgcc_s_dw2-1.dll" : "libgcc_s_seh-1.dll";
    const HMODULE shared = LoadLibraryA(runtime);
    if (shared == nullptr) {
        std::fprintf(stderr, "%s is not beside the program\n", runtime);
        return 2;
    }
    for (int cycle = 1; cycle <= 2; ++cycle) {
        const HMODULE library = LoadLibraryA("libvemoapi.dll");
        if (library == nullptr) {
            std::fprintf(stderr, "libvemoapi.dll cannot be loaded: %lu\n", GetLastError());
            return 2;
        }
        const auto acquire =
            reinterpret_cast<Acquire>(reinterpret_cast<void*>(GetProcAddress(library, "api_acquire")));
        const auto release =
            reinterpret_cast<Release>(reinterpret_cast<void*>(GetProcAddress(library, "api_release")));
        if (acquire == nullptr || release == nullptr)
            return 2;
        IVemoAPI* api = acquire();
        std::printf("cycle %d: %s\n", cycle, round(api).c_str());
        std::fflush(stdout);
        release();
        FreeLibrary(library);
    }
    FreeLibrary(shared);
    return 0;
}
