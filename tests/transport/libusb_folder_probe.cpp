// A host that loads the library from the path it is given (relative to the folder it starts in),
// optionally moves to another folder, runs the listing (which loads libusb) and prints a line
// with the listing's status in hex and its message, and one with the file the process holds for
// libusb then, if any.
//   libusb_folder_probe LIBRARY [FOLDER]
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "vemoapi.h"

namespace {

int noteLibusb(dl_phdr_info* info, size_t, void* found)
{
    const char* name = info->dlpi_name;
    const char* slash = name ? std::strrchr(name, '/') : nullptr;
    if (slash && std::strncmp(slash + 1, "libusb-1.0.so", 13) == 0)
        *static_cast<std::string*>(found) = name;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    void* library = dlopen(argv[1], RTLD_NOW);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    if (argc > 2 && chdir(argv[2]) != 0)
        return 2;
    auto acquire = reinterpret_cast<IVemoAPI* (*)()>(dlsym(library, "api_acquire"));
    auto release = reinterpret_cast<void (*)()>(dlsym(library, "api_release"));
    if (acquire == nullptr || release == nullptr)
        return 2;
    IVemoAPI* api = acquire();
    if (api == nullptr)
        return 2;
    auto targets = std::make_unique<_soc_device_info_arr_t>();
    _error_msg_t msg{};
    const unsigned long status = api->getavailabletargets(targets.get(), &msg);
    std::string libusb;
    dl_iterate_phdr(noteLibusb, &libusb);
    release();
    std::printf("%lx %s\n%s\n", status, msg.text, libusb.c_str());
    return 0;
}
