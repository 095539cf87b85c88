// The Windows side of the platform layer. Descriptors are the C runtime's, made from handles
// opened with the wide calls, so that file names are UTF-8 in and out.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <shellapi.h>
// windows.h names ReplaceFileW so; ours is another function.
#undef ReplaceFile
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/memory.h"
#include "platform/process.h"

namespace vmx::platform {
namespace {

// errno for the Windows errors that files and libraries meet; the rest read as EIO.
int ErrnoFor(DWORD error) {
    // Some Windows errors lose detail here: a file that another process holds without sharing
    // reads as EACCES, just like a missing permission, and ERROR_MOD_NOT_FOUND may mean a library
    // that the wanted one depends on.
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_MOD_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_NOT_SUPPORTED:
            return ENOSYS;
        default:
            return EIO;
    }
}

// Returns -1 so that a caller can set errno and fail in one statement. The error is passed in,
// because a cleanup call made in between could change what GetLastError says.
int FailWith(DWORD error) {
    errno = ErrnoFor(error);
    return -1;
}

std::string Utf8FromWide(const wchar_t* text) {
    // The first call only measures. With -1 as the input length the terminating zero is counted,
    // so "abc" gives 4 and the string is cut back to 3 at the end.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string out(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    out.resize(static_cast<size_t>(length - 1));
    return out;
}

// Gives the system's own text for an error, or the bare number if it has none. FormatMessageW
// allocates the buffer itself, which is why its address is passed and LocalFree follows.
std::string ErrorText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = length != 0 ? Utf8FromWide(text) : "Windows error " + std::to_string(error);
    if (text != nullptr) LocalFree(text);
    // System messages end with a full stop and a line break, which would look wrong inside a
    // longer message.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

// The handle is only borrowed: the descriptor still owns it, so it has to be closed through Close
// and not with CloseHandle.
HANDLE HandleOf(int descriptor) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

}  // namespace

void* OpenLibrary(const std::filesystem::path& file, std::string* error) {
    // Errors are the caller's to report: no dialog box for a library that will not load.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE library =
        LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // Read before SetErrorMode, which might change it. After a successful load the value means
    // nothing and is not used.
    const DWORD code = GetLastError();
    SetErrorMode(previous);
    if (library == nullptr && error != nullptr) *error = ErrorText(code);
    return reinterpret_cast<void*>(library);
}

void CloseLibrary(void* library) {
    // Gives back one reference; the library leaves the process when the last one is gone.
    FreeLibrary(reinterpret_cast<HMODULE>(library));
}

void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

// A module handle is the address where the image is mapped, so the PE headers can be read straight
// from it. The symbol's offset from there is looked up in the section table: offset 0x1a40 falls
// in a section at 0x1000 of size 0x2000, and that section's execute flag decides.
bool IsCodeSymbol(void* library, void* symbol) {
    const auto* base = static_cast<const unsigned char*>(library);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return true;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return true;
    // A symbol below the base wraps to a huge offset, which lies in no section and so ends in
    // false.
    const uintptr_t offset = reinterpret_cast<uintptr_t>(symbol) - reinterpret_cast<uintptr_t>(base);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        const uintptr_t start = section->VirtualAddress;
        // The two sizes can differ, as one is the size in memory and the other is padded for the
        // file; the larger covers the whole section.
        const uintptr_t size = std::max<uintptr_t>(section->Misc.VirtualSize, section->SizeOfRawData);
        if (offset >= start && offset < start + size) return (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
    }
    return false;  // outside every section: not code of this library
}

std::filesystem::path ModuleFileOf(const void* address) {
    HMODULE module = nullptr;
    // Finds the module by an address inside it. The reference count stays as it is, so there is
    // nothing to release.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    // A name that does not fit is cut off and the returned length equals the buffer size. The
    // buffer then doubles, from 260 to 520 and so on, until there is room to spare.
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        if (length < name.size()) {
            name.resize(length);
            return name;
        }
        name.resize(name.size() * 2);
    }
}

bool IsLibraryLoaded(const std::filesystem::path& file) {
    HMODULE module = nullptr;
    // Only asks for a module that is already there: nothing is loaded, and no reference is taken
    // that would have to be given back.
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, file.c_str(), &module) != 0;
}

bool ProcessDefines(const char* name) {
    HMODULE modules[1024];
    DWORD bytes = 0;
    if (!K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &bytes)) return false;
    // bytes tells the room needed for every module, which may be more than the array holds, hence
    // the second bound. Modules past the first 1024 are not searched.
    for (DWORD i = 0; i < bytes / sizeof(HMODULE) && i < 1024; ++i)
        if (GetProcAddress(modules[i], name) != nullptr) return true;
    return false;
}

// Huge pages on Windows need a privilege that programs seldom have: ordinary pages either way.
void* MapPages(uint64_t length, uint64_t alignment, bool) {
    // Reserve room for an aligned run, give it back and take the aligned run itself; another
    // thread can take the address in between, so a few tries.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Reserves addresses only, with no memory behind them. The extra alignment bytes make sure
        // that an aligned run of length bytes lies inside.
        void* probe = VirtualAlloc(nullptr, static_cast<SIZE_T>(length + alignment), MEM_RESERVE, PAGE_NOACCESS);
        if (probe == nullptr) return nullptr;
        const auto start = reinterpret_cast<uintptr_t>(probe);
        // With a probe at 0x230000 and an alignment of 0x200000 this gives 0x400000.
        const uintptr_t aligned = (start + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
        // A reservation can be released only as a whole, so its ends cannot be trimmed off as
        // munmap allows. It has to go before the aligned run inside it can be taken.
        VirtualFree(probe, 0, MEM_RELEASE);
        void* address = VirtualAlloc(reinterpret_cast<void*>(aligned), static_cast<SIZE_T>(length),
                                     MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (address != nullptr) return address;
    }
    return nullptr;
}

void UnmapPages(void* address, uint64_t) {
    // MEM_RELEASE frees the whole block and demands a size of 0, so the length is not used. The
    // address must be exactly the one MapPages returned.
    VirtualFree(address, 0, MEM_RELEASE);
}

uint64_t PageSize() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize;
}

int MakeInaccessible(void* address, uint64_t length) {
    DWORD previous = 0;
    // Works on committed pages, which those from MapPages are. The system insists on a place for
    // the old protection, though nobody reads it.
    return VirtualProtect(address, static_cast<SIZE_T>(length), PAGE_NOACCESS, &previous) ? 0
                                                                                          : FailWith(GetLastError());
}

void* AllocateAligned(uint64_t size, uint64_t alignment) {
    // Such a block must be freed with FreeAligned: _aligned_malloc keeps data of its own with it,
    // and plain free would not understand the pointer.
    return _aligned_malloc(static_cast<size_t>(size), static_cast<size_t>(alignment));
}

void FreeAligned(void* address) {
    _aligned_free(address);
}

void ReturnLargeBlocksToSystem(size_t) {}

std::optional<uint64_t> AvailablePhysicalMemory() {
    MEMORYSTATUSEX status{};
    // The system uses this field to recognise the struct's version and refuses the call if it is
    // not set.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return status.ullAvailPhys;
}

std::optional<uint64_t> ContainerRoom() {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // A null job means the one this process runs in; outside any job the call fails and there is
    // no limit to report.
    if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr))
        return std::nullopt;
    const DWORD flags = limits.BasicLimitInformation.LimitFlags;
    std::optional<uint64_t> room;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) room = limits.ProcessMemoryLimit;
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) {
        // The struct carries no figure for present use, only the peak, so the room errs on the low
        // side. A limit of 4 GiB with a peak of 1.5 GiB leaves 2.5 GiB.
        const uint64_t left = limits.JobMemoryLimit > limits.PeakJobMemoryUsed
                                  ? limits.JobMemoryLimit - limits.PeakJobMemoryUsed
                                  : 0;
        // Where both limits are set, the tighter one counts.
        room = std::min(room.value_or(left), left);
    }
    return room;
}

std::optional<uint64_t> AddressSpaceRoom() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return status.ullAvailVirtual;
}

bool WritesSpecialFilesInPlace() {
    return false;
}

bool NamesDeviceOrPipe(const std::filesystem::path& file) {
    const std::wstring& text = file.native();
    // The first prefix is the device namespace, through which pipes are reached too; the second is
    // the long form of a pipe's name.
    if (text.rfind(L"\\\\.\\", 0) == 0 || text.rfind(L"\\\\?\\pipe\\", 0) == 0) return true;
    // A reserved name stays a device with any extension and in any folder.
    std::wstring stem = file.filename().native();
    // Cuts at the first dot, not the last, so "nul.tar.gz" becomes "nul" and, in capitals, matches
    // the list below. "con:" likewise loses its colon.
    stem = stem.substr(0, stem.find(L'.'));
    while (!stem.empty() && (stem.back() == L' ' || stem.back() == L':')) stem.pop_back();
    for (wchar_t& c : stem) c = static_cast<wchar_t>(towupper(c));
    static const wchar_t* const kReserved[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t* name : kReserved)
        if (stem == name) return true;
    // Covers COM1 to COM9 and LPT1 to LPT9; a name such as COM10 has five characters and is an
    // ordinary file.
    return stem.size() == 4 && (stem.rfind(L"COM", 0) == 0 || stem.rfind(L"LPT", 0) == 0) && stem[3] >= L'1' &&
           stem[3] <= L'9';
}

size_t PipeAtomicWrite() {
    return 4096;
}

namespace {

FileStatus StatusFromAttributes(DWORD attributes) {
    FileStatus status;
    // The reparse point is tested first because a link to a folder carries the directory attribute
    // as well and would otherwise pass for a folder.
    status.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileKind::Link
                  : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? FileKind::Directory
                                                                    : FileKind::Regular;
    status.mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    return status;
}

}  // namespace

bool StatusOf(const std::filesystem::path& file, bool followLinks, FileStatus* status) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // These attributes belong to the name itself: for a link they describe the link, not its
    // target.
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) {
        FailWith(GetLastError());
        return false;
    }
    *status = StatusFromAttributes(data.dwFileAttributes);
    if (status->kind == FileKind::Link && followLinks) {
        // Opened without kOpenNoFollow, so the system follows the link and the descriptor tells
        // about the target. A dangling link fails here, with errno set by Open.
        const int descriptor = Open(file, kOpenRead);
        if (descriptor < 0) return false;
        const bool known = StatusOfDescriptor(descriptor, status);
        Close(descriptor);
        return known;
    }
    return true;
}

bool StatusOfDescriptor(int descriptor, FileStatus* status) {
    HANDLE handle = HandleOf(descriptor);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    // Asked first because consoles and pipes have no file information to give. The NUL device
    // counts as a character device too.
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_CHAR) {
        *status = FileStatus{FileKind::CharacterDevice, 0666, 0, 0};
        return true;
    }
    if (type == FILE_TYPE_PIPE) {
        *status = FileStatus{FileKind::Fifo, 0666, 0, 0};
        return true;
    }
    // The reparse bit is masked out of the result, so a descriptor is reported as a folder or a
    // regular file, never as a link.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        FailWith(GetLastError());
        return false;
    }
    *status = StatusFromAttributes(info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
    return true;
}

// Joins the two halves of the file index: high 1 and low 2 give 0x100000002. The index is unique
// only within a volume, and a file that cannot be opened for reading gives 0.
uint64_t FileIdentity(const std::filesystem::path& file) {
    const int descriptor = Open(file, kOpenRead);
    if (descriptor < 0) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(HandleOf(descriptor), &info) != 0;
    Close(descriptor);
    return known ? (uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow) : 0;
}

int Open(const std::filesystem::path& file, unsigned flags) {
    const bool writing = (flags & kOpenWrite) != 0;
    // Reading is asked for when the flags say so, and also when they do not ask for writing, so no
    // flags at all means read-only.
    const DWORD access = (writing ? GENERIC_WRITE : 0) | ((flags & kOpenRead) != 0 || !writing ? GENERIC_READ : 0);
    const DWORD disposition = (flags & kOpenCreateNew) != 0 ? CREATE_NEW : OPEN_EXISTING;
    // A folder opens only with backup semantics; it is then told apart by its status.
    DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
    // Unlike O_NOFOLLOW, which fails on a link, this opens the link itself.
    if ((flags & kOpenNoFollow) != 0) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    // Not inheritable: the security attributes say so.
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
    // Sharing everything lets others read, write, rename or delete the file while it is open here.
    // Without FILE_SHARE_DELETE, ReplaceFile and RemoveFile would fail on a file that is still
    // open.
    HANDLE handle = CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                &security, disposition, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return FailWith(GetLastError());
    // On success the descriptor owns the handle and _close closes both; on failure the handle is
    // still ours to close. _O_BINARY keeps line ends as they are.
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), (writing ? 0 : _O_RDONLY) | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        errno = EMFILE;
    }
    return descriptor;
}

ptrdiff_t Read(int descriptor, void* into, size_t count) {
    DWORD got = 0;
    // ReadFile counts in 32 bits, so a request of exactly 4 GiB would turn into 0 and look like
    // the end of the file. Capped at 1 GiB, a large read comes back short and the caller goes on
    // from there.
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
    if (ReadFile(HandleOf(descriptor), into, ask, &got, nullptr)) return got;
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;  // the writer is gone: the end
    return FailWith(error);
}

ptrdiff_t Write(int descriptor, const void* from, size_t count) {
    DWORD put = 0;
    // Capped for the same reason as in Read, so a caller with more than 1 GiB has to write in
    // several turns.
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
    if (WriteFile(HandleOf(descriptor), from, ask, &put, nullptr)) return put;
    return FailWith(GetLastError());
}

// Always says ready: the descriptors made here block, so the write itself does the waiting.
int WaitWritable(int, int) {
    return 1;
}

int Close(int descriptor) {
    return _close(descriptor);
}

int Sync(int descriptor) {
    HANDLE handle = HandleOf(descriptor);
    // Consoles and pipes have nothing to flush to a disk.
    if (GetFileType(handle) != FILE_TYPE_DISK) return 0;
    // The flush needs a handle opened for writing; on a read-only one it fails.
    return FlushFileBuffers(handle) ? 0 : FailWith(GetLastError());
}

int TruncateToZero(int descriptor) {
    HANDLE handle = HandleOf(descriptor);
    LARGE_INTEGER zero{};
    // SetEndOfFile cuts at the current position, so the position has to move to the start first.
    // Unlike ftruncate, this leaves the next write at offset 0.
    if (!SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) return FailWith(GetLastError());
    return 0;
}

int SetNonBlocking(int) {
    return 0;
}

int KeepOwnerAndMode(int descriptor, const FileStatus& status) {
    // A new file takes the folder's permissions; only the read-only attribute is a mode here.
    if ((status.mode & 0222) != 0) return 0;
    // The present attributes are read first so that the read-only bit is added to them; setting it
    // alone would drop the others.
    FILE_BASIC_INFO info{};
    HANDLE handle = HandleOf(descriptor);
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) return FailWith(GetLastError());
    info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    return SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info) ? 0 : FailWith(GetLastError());
}

bool IsTerminal(int descriptor) {
    DWORD mode = 0;
    // The call succeeds only on a console, which tells one from NUL, also a character device.
    return GetConsoleMode(HandleOf(descriptor), &mode) != 0;
}

void HoldClosedStandardStreams() {}

void UseBinaryStandardStreams() {
    // In text mode the C runtime turns each line feed written into two bytes and takes a Ctrl-Z in
    // the input for its end, which would spoil binary data.
    _setmode(kStandardInput, _O_BINARY);
    _setmode(kStandardOutput, _O_BINARY);
    _setmode(kStandardError, _O_BINARY);
}

int ConnectSocket(const std::filesystem::path&) {
    // Set so that a caller can tell "not offered on this system" from a connection that failed.
    errno = ENOSYS;
    return -1;
}

int MakeFifo(const std::filesystem::path&) {
    errno = ENOSYS;
    return -1;
}

int ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Replaces an existing target as rename does on POSIX. MOVEFILE_WRITE_THROUGH returns only
    // once the move is on the disk, and a move to another volume fails because copying is not
    // allowed for.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    return FailWith(GetLastError());
}

int RemoveFile(const std::filesystem::path& file) {
    // Fails on a file with the read-only attribute, such as KeepOwnerAndMode can set, whereas
    // unlink on POSIX does not look at the file's own mode.
    return DeleteFileW(file.c_str()) ? 0 : FailWith(GetLastError());
}

int SyncFolder(const std::filesystem::path&) {
    // Nothing to do: ReplaceFile already waits for its move to reach the disk.
    return 0;
}

size_t NameMax(const std::filesystem::path&) {
    // 255 UTF-16 units; a UTF-8 name of 255 bytes has at most that many.
    return 255;
}

uint32_t ProcessId() {
    return GetCurrentProcessId();
}

bool ProcessGone(uint32_t pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // This error means that no process has the number. Others, such as a refused access, mean that
    // one exists, so it is not gone.
    if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    // A process that has ended can still be opened while somebody holds a handle to it, so its
    // exit code is needed as well.
    const bool ended = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    CloseHandle(process);
    return ended;
}

// The same number for everyone, so comparing it never tells two users apart.
uint32_t EffectiveUser() {
    return 0;
}

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // The size passed in counts the terminating zero.
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &length)) return {};
    return Utf8FromWide(name);
}

std::string BootId() {
    // The moment of the boot as the kernel keeps it, the same in every process of one boot
    // (SYSTEM_TIMEOFDAY_INFORMATION); without it no temporary is taken for one of an old boot.
    struct TimeOfDay {
        // The layout has to match what the system fills in, field by field: three 8-byte times,
        // two 4-byte numbers and two 8-byte biases, 48 bytes in all.
        LARGE_INTEGER bootTime, currentTime, timeZoneBias;
        ULONG timeZoneId, reserved;
        ULONGLONG bootTimeBias, sleepTimeBias;
    };
    using Query = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
    constexpr int kSystemTimeOfDayInformation = 3;
    // Looked up at run time, so the module needs no import library for it; a null result is dealt
    // with below.
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    TimeOfDay info{};
    if (query == nullptr || query(kSystemTimeOfDayInformation, &info, sizeof info, nullptr) != 0) return {};
    return std::to_string(info.bootTime.QuadPart);
}

std::filesystem::path ProgramFile(std::error_code* error) {
    // The handle of the program is the address of its image, which lies inside the module and so
    // serves as the address to look up.
    std::filesystem::path file = ModuleFileOf(reinterpret_cast<const void*>(GetModuleHandleW(nullptr)));
    if (error != nullptr)
        *error = file.empty() ? std::error_code(static_cast<int>(GetLastError()), std::system_category())
                              : std::error_code();
    return file;
}

std::string ProgramName() {
    // Takes the stem, so the name comes without ".exe".
    return Utf8(ProgramFile().stem());
}

std::optional<std::string> Environment(const char* name) {
    const std::wstring wide = PathFromUtf8(name).native();
    // Asks for the size with the terminating zero. A variable that is set but empty gives 1, which
    // keeps it apart from one that is not set, which gives 0.
    const DWORD length = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (length == 0) return std::nullopt;
    std::wstring value(length, L'\0');
    const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), length);
    // The second call returns the length without the terminating zero, so the string shrinks to
    // the value itself.
    value.resize(got);
    return Utf8FromWide(value.c_str());
}

int SetEnvironment(const char* name, const std::string& value) {
    const std::wstring wideName = PathFromUtf8(name).native();
    const std::wstring wideValue = PathFromUtf8(value).native();
    // The C runtime keeps a copy of its own for getenv; both get the value.
    if (!SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str())) return FailWith(GetLastError());
    return _wputenv_s(wideName.c_str(), wideValue.c_str()) == 0 ? 0 : -1;
}

int UnsetEnvironment(const char* name) {
    const std::wstring wideName = PathFromUtf8(name).native();
    SetEnvironmentVariableW(wideName.c_str(), nullptr);
    // An empty value removes the C runtime's copy.
    return _wputenv_s(wideName.c_str(), L"") == 0 ? 0 : -1;
}

std::vector<std::string> Arguments(int argc, char** argv) {
    int count = 0;
    // argv comes in the process's code page and may have lost characters, so the wide command line
    // is split again and turned into UTF-8.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // A different count means that the two ways of splitting disagree; the C runtime's arguments
    // are then used as they are.
    if (wide == nullptr || count != argc) {
        if (wide != nullptr) LocalFree(wide);
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(Utf8FromWide(wide[i]));
    // The array and its strings are one block, freed by one call.
    LocalFree(wide);
    return arguments;
}

namespace {
StopHandler stopHandler = nullptr;

// The system runs this on a thread of its own, not on an interrupted one as with POSIX signals, so
// the stop handler runs beside the rest of the program.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            stopHandler(SIGINT);
            return TRUE;
        case CTRL_BREAK_EVENT:
        // When the console closes, the system ends the process soon after this returns, so the
        // stop handler must have done its work by then.
        case CTRL_CLOSE_EVENT:
            stopHandler(SIGTERM);
            return TRUE;
        default:
            return FALSE;
    }
}
}  // namespace

void InstallStopHandler(StopHandler handler) {
    // Stored first, as an event may come as soon as the handler is registered.
    stopHandler = handler;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void RemoveFileNow(const char* utf8Path) {
    // A fixed buffer on the stack, 64 KiB, avoids the heap, which another thread may hold locked
    // at that moment. A path that does not fit converts to 0 characters and nothing is deleted.
    wchar_t wide[32768];
    if (MultiByteToWideChar(CP_UTF8, 0, utf8Path, -1, wide, 32768) > 0) DeleteFileW(wide);
}

void WriteStandardErrorNow(const char* text, size_t length) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
}

void ExitNow(int code) {
    // Ends the process at once, without exit handlers and without telling the loaded libraries.
    // The next line is reached only if that fails.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code));
}

namespace {

// The command line that CommandLineToArgvW and the C runtime split back into args.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    // An empty argument needs its quotes, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // Each turn takes a run of backslashes and the character after it, because what the run means
    // depends on whether a quote follows.
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            // Doubled for the backslashes, plus one for the quote itself: one backslash before a
            // quote becomes three.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

HANDLE InheritedFile(const std::filesystem::path& file, bool writing) {
    // TRUE makes the handle inheritable, unlike those of Open, so that the child can use it.
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    return CreateFileW(file.empty() ? L"NUL" : file.c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &security,
                       writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Returns the process handle as a number. It stays valid for ChildId and KillChild until WaitChild
// closes it.
int64_t StartChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const ChildStreams& streams, const std::vector<std::string>* environment) {
    std::wstring line;
    // By convention the first word of the line is the program itself; the child sees it as
    // argv[0].
    AppendQuoted(line, program.native());
    for (const std::string& arg : args) AppendQuoted(line, PathFromUtf8(arg).native());
    std::wstring block;
    if (environment != nullptr) {
        // Each entry ends with a zero and one more zero ends the block: A=1 and B=2 become
        // "A=1\0B=2\0\0".
        for (const std::string& entry : *environment) block += PathFromUtf8(entry).native() + L'\0';
        block += L'\0';
    }
    HANDLE files[3] = {InheritedFile(streams.input, false), InheritedFile(streams.output, true),
                       InheritedFile(streams.error, true)};
    const auto closeFiles = [&] {
        for (HANDLE file : files)
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    };
    for (HANDLE file : files) {
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            closeFiles();
            return FailWith(error);
        }
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = files[0];
    startup.hStdOutput = files[1];
    startup.hStdError = files[2];
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0,
                       environment != nullptr ? block.data() : nullptr, nullptr, &startup, &process);
    // Kept before the files are closed, since closing them could change it.
    const DWORD error = GetLastError();
    // The child has handles of its own by now; ours would only keep the files open.
    closeFiles();
    if (!started) return FailWith(error);
    CloseHandle(process.hThread);
    return reinterpret_cast<int64_t>(process.hProcess);
}

// Waits without a time limit and then closes the handle, so it may be called once per child and
// nothing may use the number afterwards.
int WaitChild(int64_t child) {
    HANDLE process = reinterpret_cast<HANDLE>(child);
    WaitForSingleObject(process, INFINITE);
    DWORD exit = 0;
    GetExitCodeProcess(process, &exit);
    CloseHandle(process);
    return static_cast<int>(exit);
}

uint32_t ChildId(int64_t child) {
    return GetProcessId(reinterpret_cast<HANDLE>(child));
}

int KillChild(int64_t child) {
    // The code a process ended by SIGKILL reports on POSIX.
    return TerminateProcess(reinterpret_cast<HANDLE>(child), 128 + 9) ? 0 : FailWith(GetLastError());
}

std::filesystem::path MakeTemporaryFolder(const std::string& prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path folder =
            base / PathFromUtf8(prefix + std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(GetTickCount64()) + "-" + std::to_string(attempt));
        // Creation fails if the name exists, so success means the folder is new. A name is the
        // prefix, process id, tick count and attempt, as in "x4120-98765-0"; after 100 failures
        // the result is empty.
        if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    }
    return {};
}

bool IsExecutable(const std::filesystem::path& file) {
    std::error_code error;
    // Windows has no execute permission bit to ask for, so any regular file passes. The error
    // overload turns a failure into false instead of an exception.
    return std::filesystem::is_regular_file(file, error);
}

size_t ThreadCount() {
    // A thread snapshot covers the whole system whatever process is named, so the loop picks out
    // the threads of this one.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

// There is no SIGPIPE here: a write to a broken pipe fails, and Write reports it as EPIPE.
void BlockBrokenPipeOnThisThread() {}

}  // namespace vmx::platform
