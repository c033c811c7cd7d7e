// A Windows host as its developer writes one: the public header alone, linked to nothing but the
// DLL's import library, and run. Prints the version; exits 0 when the object the two exports hand
// out answers. Then runs operations that fail inside the library and operations that succeed,
// printing each one's status and text for the test that runs it to compare.
#include <cstdio>
#include <cstring>

#include <vemoapi.h>

namespace {

void report(const char* operation, unsigned long status, const _error_msg_t& msg)
{
    std::printf("%s: 0x%lx %s\n", operation, status, msg.text);
}

void identify(IVemoAPI* api, const char* operation, const char* identifier)
{
    _oem_platform_id_t oemId;
    _platform_id_t platformId;
    _id_dev_flags_t flags;
    _image_error_values_t imageErrors;
    _error_msg_t msg;
    report(operation, api->deviceid(0, nullptr, &oemId, &platformId, &flags, &imageErrors,
                                    identifier, &msg, nullptr, nullptr),
           msg);
}

} // namespace

int main()
{
    IVemoAPI* api = api_acquire();
    if (api == nullptr) {
        std::fprintf(stderr, "api_acquire gave no object\n");
        return 1;
    }
    IVemoAPI* again = api_acquire();
    _version_t version;
    const unsigned long length = api->getfullversion(&version);
    _error_msg_t msg;
    const unsigned long status = api->setusbreadwritedelay(1000, &msg);
    std::printf("version: %s\n", version.version);
    if (again != api || length != std::strlen(version.version) || status != 0
        || std::strcmp(msg.text, "Success") != 0) {
        std::fprintf(stderr, "unexpected answer: length %lu, status 0x%lx %s\n", length, status,
                     msg.text);
        api_release();
        api_release();
        return 1;
    }
    api_release();

    static _soc_device_info_arr_t targets;
    const unsigned long listed = api->getavailabletargets(&targets, &msg);
    report("getavailabletargets", listed, msg);
    if (listed == 0)
        std::printf("devices: %u\n", targets.ids.count);
    identify(api, "deviceid", "");
    char token[256];
    size_t tokenLength = sizeof token;
    report("readtoken", api->readtoken(nullptr, token, &tokenLength, 3, "", &msg, nullptr, nullptr),
           msg);
    // Below the shortest time-out a job is built with.
    api->setusbreadwritedelay(10, &msg);
    identify(api, "deviceid with 10 ms", "");
    api->setusbreadwritedelay(1000, &msg);
    identify(api, "deviceid of no device", "ffffffffffffffffffffffffffffffff");
    api_release();
    return 0;
}
