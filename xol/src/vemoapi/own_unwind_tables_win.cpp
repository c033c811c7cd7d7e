// libvemoapi.dll carries its own static copy of the compiler's runtime, whose unwinder finds a
// function's unwind table only among the tables registered with that copy. mingw-w64's start-up
// code registers the DLL's tables with libgcc_s_dw2-1.dll instead whenever the host process has
// loaded that DLL (as a host linked the toolchain's default way has): every exception thrown
// inside this DLL would then find no handler, and the process would end. So, right after that
// start-up code and before anything of ours can throw, the tables are registered with our own
// copy too, unless it already finds them. Nothing here loads libgcc_s_dw2-1.dll: a host linked
// statically must keep its own registration. Only DWARF-2 unwinding (32-bit) keeps such a
// registry; the 64-bit build's unwind tables are the system's.
#if !defined(__SEH__) && !defined(__USING_SJLJ_EXCEPTIONS__)
#include <cstdlib>

#include <windows.h>

extern "C" {
struct dwarf_eh_bases {
    void* tbase;
    void* dbase;
    void* func;
};
// The runtime's frame registry (the static copy linked into this DLL).
const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);
void __register_frame_info(const void* begin, void* object);
void* __deregister_frame_info(const void* begin);
}

namespace {

// The name mingw-w64's start-up code looks the shared runtime up by.
constexpr char sharedRuntime[] = "libgcc_s_dw2-1.dll";

// The registry's record of one set of tables; larger than the runtime's own.
alignas(void*) unsigned char registration[16 * sizeof(void*)];
const void* registeredTables = nullptr;

// The start of the section of this DLL's image that holds `address`, or null. The unwind tables
// fill a section of their own, which the start-up code registers from its start.
const void* sectionStartHolding(const void* address)
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<const char*>(address), &self))
        return nullptr;
    const auto* base = reinterpret_cast<const unsigned char*>(self);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    const auto* at = static_cast<const unsigned char*>(address);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        const unsigned char* start = base + section->VirtualAddress;
        if (at >= start && at < start + section->Misc.VirtualSize)
            return start;
    }
    return nullptr;
}

void unregisterOwnTables()
{
    if (registeredTables != nullptr)
        __deregister_frame_info(registeredTables);
    registeredTables = nullptr;
}

// Runs right after the start-up code's own registration (priority 0), before every other
// initialiser of the DLL.
__attribute__((constructor(101))) void registerOwnTables()
{
    void* pc = reinterpret_cast<void*>(&registerOwnTables);
    dwarf_eh_bases bases;
    if (_Unwind_Find_FDE(pc, &bases) != nullptr)
        return;
    // The tables went to the shared runtime: it tells where they are.
    HMODULE shared = GetModuleHandleA(sharedRuntime);
    if (shared == nullptr)
        return;
    using FindFde = const void* (*)(void*, dwarf_eh_bases*);
    auto sharedFind = reinterpret_cast<FindFde>(
        reinterpret_cast<void*>(GetProcAddress(shared, "_Unwind_Find_FDE")));
    const void* fde = sharedFind != nullptr ? sharedFind(pc, &bases) : nullptr;
    const void* tables = fde != nullptr ? sectionStartHolding(fde) : nullptr;
    if (tables == nullptr)
        return;
    __register_frame_info(tables, registration);
    registeredTables = tables;
    std::atexit(unregisterOwnTables);
}

} // namespace

#endif
