#include "output_file_system.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

namespace output_file_system {

namespace fs = std::filesystem;

// The standard library reads a narrow path as Latin-1 and writes one as UTF-8: a name beyond
// ASCII would come back from fs::path as another name. The system's narrow functions read it in
// the ANSI code page. A character the code page cannot spell comes back as '?', which no file
// name holds, never as a look-alike.
fs::path pathOf(std::string const& p)
{
    const int size = MultiByteToWideChar(CP_ACP, 0, p.data(), static_cast<int>(p.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_ACP, 0, p.data(), static_cast<int>(p.size()), &wide[0], size);
    return fs::path(wide);
}

// UTF-8 and GB18030 spell every character and refuse the no-look-alike flag.
static DWORD noBestFit()
{
    const UINT page = GetACP();
    return page == CP_UTF8 || page == 54936 ? 0 : WC_NO_BEST_FIT_CHARS;
}

std::string textOf(fs::path const& p)
{
    const std::wstring& wide = p.native();
    const int size = WideCharToMultiByte(CP_ACP, noBestFit(), wide.data(),
                                         static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_ACP, noBestFit(), wide.data(), static_cast<int>(wide.size()),
                            &text[0], size, nullptr, nullptr);
    return text;
}

// The path of `name` in `folder`.
static std::string pathIn(Folder const& folder, std::string const& name)
{
    return folder.text.empty() ? name : textOf(pathOf(folder.text) / pathOf(name));
}

// Folders are not held: the files in them are named by their paths.
int openFolder(Folder const* base, std::string const& text, Folder& folder)
{
    folder.text = base != nullptr ? pathIn(*base, text) : text;
    folder.fd = 0;
    return 0;
}

void closeFolder(Folder& folder) { folder.fd = -1; }
int flushFolder(Folder const&) { return 0; }

// Whether the system takes `path` for one of its devices (NUL, CON, AUX, COM1, and on some
// versions nul.txt or "NUL." too) rather than for a file: the system's own reading of the path then
// lands in the device namespace. A path the caller wrote in a namespace of its own is taken as
// written.
static bool namesDevice(fs::path const& path)
{
    const std::wstring& given = path.native();
    if (given.rfind(L"\\\\", 0) == 0 || given.rfind(L"//", 0) == 0)
        return false;
    const DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return false;
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(given.c_str(), size, &full[0], nullptr);
    return length > 0 && length < size && full.compare(0, 4, L"\\\\.\\") == 0;
}

// The attributes a new file takes as they are. Any other (compressed, encrypted, sparse, a
// link's reparse point, a cloud file's state, ...) stays only with the file itself.
constexpr DWORD carriedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NORMAL;

// A name that cannot be looked at counts as no file, for the open to report. The mode is the
// file's attributes. The standard library reports no link here: a link is followed by the system,
// its reparse point among the attributes that send the content through copy-in.
int look(Folder const& folder, std::string const& name, Entry& entry)
{
    entry = Entry{};
    const fs::path path = pathOf(pathIn(folder, name));
    if (namesDevice(path)) {
        entry.kind = Entry::other;
        return 0;
    }
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status))
        return 0;
    switch (status.type()) {
    case fs::file_type::symlink: entry.kind = Entry::link; break;
    case fs::file_type::regular: entry.kind = Entry::regular; break;
    case fs::file_type::directory: entry.kind = Entry::directory; break;
    default: entry.kind = Entry::other; break;
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    entry.mode = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
    return 0;
}

int readLink(Folder const& folder, std::string const& name, std::string& to)
{
    std::error_code ec;
    const fs::path link = fs::read_symlink(pathOf(pathIn(folder, name)), ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    to = textOf(link);
    return 0;
}

// No folder lets everyone add to it but only owners remove from it.
bool mayFollow(Folder const&, Entry const&) { return true; }
int descriptorNamed(Folder const&, std::string const&) { return -1; }

int createNew(Folder const& folder, std::string const& name, bool)
{
    return ::_open(pathIn(folder, name).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY,
                   _S_IREAD | _S_IWRITE);
}

int createNameless(Folder const&, bool)
{
    errno = EOPNOTSUPP;
    return -1;
}

int linkNameless(int, Folder const&, std::string const&)
{
    errno = EOPNOTSUPP;
    return -1;
}

std::error_code renameIn(Folder const& folder, std::string const& from, std::string const& to)
{
    std::error_code ec;
    fs::rename(pathOf(pathIn(folder, from)), pathOf(pathIn(folder, to)), ec);
    return ec;
}

void removeIn(Folder const& folder, std::string const& name)
{
    std::error_code ec;
    fs::remove(pathOf(pathIn(folder, name)), ec);
}

int openExisting(Folder const& folder, std::string const& name)
{
    return ::_open(pathIn(folder, name).c_str(), _O_WRONLY | _O_BINARY);
}

int openForReading(Folder const& folder, std::string const& name)
{
    return ::_open(pathIn(folder, name).c_str(), _O_RDONLY | _O_BINARY);
}

int openInPlace(Folder const& folder, std::string const& name)
{
    return ::_open(pathIn(folder, name).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                   _S_IREAD | _S_IWRITE);
}

bool isEntry(int, Entry const&) { return true; }
void identify(int, Entry& entry) { entry = Entry{}; }

bool writable(Folder const& folder, std::string const& name)
{
    return ::_access(pathIn(folder, name).c_str(), 2) == 0;
}

bool hasExtendedAttributes(Folder const& folder, std::string const& name)
{
    const DWORD attributes = GetFileAttributesW(pathOf(pathIn(folder, name)).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & ~carriedAttributes) != 0;
}

// The replacing file takes those of the file it replaces, hidden and system among them.
bool giveAttributes(int, Folder const& folder, std::string const& name, Entry const& entry)
{
    const DWORD carried = static_cast<DWORD>(entry.mode) & carriedAttributes;
    if (SetFileAttributesW(pathOf(pathIn(folder, name)).c_str(),
                           carried != 0 ? carried : FILE_ATTRIBUTE_NORMAL))
        return true;
    errno = EACCES;
    return false;
}

long writeSome(int fd, char const* data, size_t n)
{
    return ::_write(fd, data, static_cast<unsigned int>(n < (1u << 30) ? n : (1u << 30)));
}

long readAt(int fd, char* data, size_t n, unsigned long long offset)
{
    if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0)
        return -1;
    return ::_read(fd, data, static_cast<unsigned int>(n < (1u << 30) ? n : (1u << 30)));
}

int reserve(int, unsigned long long) { return 0; }

int resize(int fd, unsigned long long size)
{
    const int err = ::_chsize_s(fd, static_cast<long long>(size));
    errno = err;
    return err == 0 ? 0 : -1;
}

int flushToDisk(int fd) { return ::_commit(fd); }
// The NUL device refuses a flush as access denied.
bool unflushable(int err) { return err == EINVAL || err == EBADF || err == EACCES; }
void startWriteBack(int, unsigned long long, unsigned long long) {}
int closeFile(int fd) { return ::_close(fd); }
long processId() { return static_cast<long>(::_getpid()); }

} // namespace output_file_system
