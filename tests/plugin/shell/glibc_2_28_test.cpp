// The older glibc functions that every module links (platform/glibc_2_28.c), linked into this
// test in place of the C library's own and held against what the newer library answers.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

// The C++ runtime reads this flag to decide whether reference counts may skip atomic operations.
extern "C" char __libc_single_threaded;
extern "C" int __pthread_key_create(pthread_key_t* key, void (*destructor)(void*));

namespace {
namespace fs = std::filesystem;

// The newer library's own versions, which the test's definitions hide from ordinary calls.
template <typename Function>
Function Newest(const char* name, const char* version) {
    // Asks for the symbol by name and version, which reaches the C library's own definition. The
    // running glibc must export that version, and the caller must name the matching function type,
    // as the cast checks nothing.
    void* found = dlvsym(RTLD_DEFAULT, name, version);
    EXPECT_NE(found, nullptr) << name << "@" << version;
    return reinterpret_cast<Function>(found);
}

using FindObject = int (*)(void*, dl_find_object*);

// Keeps the plug-in loaded for the length of a test and unloads it also when an ASSERT leaves
// early. RTLD_LOCAL keeps its symbols out of the global lookup, so they are found through the
// handle.
struct PluginFile {
    void* handle = dlopen(VMX_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
    ~PluginFile() {
        if (handle != nullptr) dlclose(handle);
    }
};

void ExpectSameObject(void* address, const char* what) {
    SCOPED_TRACE(what);
    dl_find_object ours{}, glibcs{};
    const int ourResult = _dl_find_object(address, &ours);
    const int glibcResult = Newest<FindObject>("_dl_find_object", "GLIBC_2.35")(address, &glibcs);
    ASSERT_EQ(ourResult, glibcResult);
    // Both lookups agreed that no object holds the address, so there are no fields to compare.
    if (glibcResult != 0) return;
    // The unwinder starts from this pointer, so a lookup that succeeds without it would be of no
    // use.
    EXPECT_NE(ours.dlfo_eh_frame, nullptr);
    EXPECT_EQ(ours.dlfo_eh_frame, glibcs.dlfo_eh_frame);
    EXPECT_EQ(ours.dlfo_map_start, glibcs.dlfo_map_start);
    EXPECT_EQ(ours.dlfo_map_end, glibcs.dlfo_map_end);
}

TEST(Glibc228, TheUnwindersLookupFindsWhatGlibcFinds) {
    PluginFile plugin;
    ASSERT_NE(plugin.handle, nullptr) << dlerror();
    void* filterMain = dlsym(plugin.handle, "FilterMain");
    ASSERT_NE(filterMain, nullptr) << dlerror();
    // An address from the heap belongs to no loaded file and covers the answer for not found.
    auto heap = std::make_unique<int>(1);
    ExpectSameObject(reinterpret_cast<void*>(&ExpectSameObject), "this program");
    ExpectSameObject(reinterpret_cast<void*>(&::write), "the C library");
    ExpectSameObject(reinterpret_cast<void*>(&std::terminate), "the shared C++ runtime");
    ExpectSameObject(filterMain, "the plug-in file");
    ExpectSameObject(heap.get(), "the heap, which no object holds");
}

TEST(Glibc228, TheOldPowGivesTheNewPowsBits) {
    using Pow = double (*)(double, double);
    // Version 2.29 is the newer pow, to which the linked one is compared.
    const Pow newest = Newest<Pow>("pow", "GLIBC_2.29");
    // Called through a pointer the compiler cannot see through, so that nothing is folded.
    const Pow volatile ours = &pow;
    const struct {
        double x, y;
    } cases[] = {{2.0, 31.0}, {2.0, 47.0},  {2.0, 32.0}, {10.0, -2.0}, {1.0001, 12345.678},
                 {0.5, 0.3},  {3.7, -1.25}, {-2.0, 3.0}, {0.0, -1.0},  {1e300, 2.0}};
    for (const auto& c : cases) {
        // Comparing bits demands the same last digit and the same sign of zero, and works for the
        // infinity that 0 to the power -1 gives.
        EXPECT_EQ(std::bit_cast<uint64_t>(ours(c.x, c.y)), std::bit_cast<uint64_t>(newest(c.x, c.y)))
            << c.x << " ^ " << c.y;
    }
}

TEST(Glibc228, StatLstatAndFstatDescribeTheFileAsFstatatDoes) {
    // The process number in the name keeps test runs at the same time out of each other's files.
    const fs::path folder = fs::path(::testing::TempDir()) / ("vmx-glibc-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path file = folder / "seven", link = folder / "link";
    // The temporary stream is closed at the end of this statement, so the seven bytes are in the
    // file before it is examined.
    std::ofstream(file) << "7 bytes";
    // Creating a link fails where one exists already; removing one that is not there is no error.
    fs::remove(link);
    fs::create_symlink(file, link);

    struct stat ours {
    }, expected{};
    // stat follows the link, so the size and type are those of the file behind it.
    ASSERT_EQ(stat(link.c_str(), &ours), 0);
    ASSERT_EQ(fstatat(AT_FDCWD, link.c_str(), &expected, 0), 0);
    EXPECT_EQ(ours.st_ino, expected.st_ino);
    EXPECT_EQ(ours.st_size, 7);
    EXPECT_TRUE(S_ISREG(ours.st_mode));

    // lstat stops at the link itself, which the flag asks of fstatat on the next line.
    ASSERT_EQ(lstat(link.c_str(), &ours), 0);
    ASSERT_EQ(fstatat(AT_FDCWD, link.c_str(), &expected, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(ours.st_ino, expected.st_ino);
    EXPECT_TRUE(S_ISLNK(ours.st_mode));

    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat64 ours64 {};
    ASSERT_EQ(fstat(fd, &ours), 0);
    // Both forms are asked about the same descriptor and must report the same file.
    ASSERT_EQ(fstat64(fd, &ours64), 0);
    close(fd);
    EXPECT_EQ(ours.st_size, 7);
    EXPECT_EQ(ours64.st_ino, ours.st_ino);
    EXPECT_EQ(ours64.st_size, 7);

    EXPECT_EQ(stat((folder / "missing").c_str(), &ours), -1);
    EXPECT_EQ(errno, ENOENT);
    fs::remove_all(folder);
}

TEST(Glibc228, TheLoaderFunctionsFindThePluginFile) {
    EXPECT_EQ(dlopen("/nonexistent/vmx-no-such-module.so", RTLD_NOW), nullptr);
    // dlerror hands out the latest failure once and clears it, so the text is kept for both
    // checks.
    const char* why = dlerror();
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("vmx-no-such-module.so"), std::string::npos) << why;

    void* handle = dlopen(VMX_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    void* entry = dlsym(handle, "PluginDataEntryFunction");
    ASSERT_NE(entry, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(entry, &info), 0);
    // The loader may report the path in another spelling, so both are resolved before they are
    // compared.
    EXPECT_EQ(fs::canonical(info.dli_fname), fs::canonical(VMX_PLUGIN_FILE));
    EXPECT_STREQ(info.dli_sname, "PluginDataEntryFunction");
    void* symbol = nullptr;
    // With this flag the extra result is a pointer to the symbol's entry in the object's table. It
    // and the names in info belong to the loaded file, so they are used before dlclose.
    ASSERT_NE(dladdr1(entry, &info, &symbol, RTLD_DL_SYMENT), 0);
    EXPECT_NE(symbol, nullptr);
    EXPECT_EQ(dlclose(handle), 0);
}

// Leaves its own thread id for the creator and returns its argument, which lets the join check
// both. The join also makes the id ready to read without a lock.
void* RecordThread(void* seen) {
    *static_cast<pthread_t*>(seen) = pthread_self();
    return seen;
}

// The control must have static storage and this initial value. It stays done for the life of the
// process, so the counter remains 1 even if the test is repeated.
pthread_once_t once = PTHREAD_ONCE_INIT;
int onceRuns = 0;

TEST(Glibc228, ThreadsOnceAndKeysWork) {
    pthread_t thread{}, seen{};
    ASSERT_EQ(pthread_create(&thread, nullptr, RecordThread, &seen), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, &seen);
    EXPECT_TRUE(pthread_equal(seen, thread));

    // A detached thread may outlive this test, so it is given no pointer to the locals here.
    ASSERT_EQ(pthread_create(
                  &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr),
              0);
    EXPECT_EQ(pthread_detach(thread), 0);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(pthread_once(&once, [] { ++onceRuns; }), 0);
    EXPECT_EQ(onceRuns, 1);

    // Both keys exist at the same time, which is why they must differ: the plain call and the
    // runtime's underscored one draw on the same set of keys.
    pthread_key_t key{}, runtimesKey{};
    ASSERT_EQ(pthread_key_create(&key, nullptr), 0);
    ASSERT_EQ(__pthread_key_create(&runtimesKey, nullptr), 0);
    EXPECT_NE(key, runtimesKey);
    int value = 5;
    EXPECT_EQ(pthread_getspecific(key), nullptr);
    ASSERT_EQ(pthread_setspecific(key, &value), 0);
    EXPECT_EQ(pthread_getspecific(key), &value);
    // The keys have no destructor, so nothing will be called on the address of the local value.
    EXPECT_EQ(pthread_key_delete(key), 0);
    EXPECT_EQ(pthread_key_delete(runtimesKey), 0);
}

TEST(Glibc228, ReferenceCountsAlwaysTakeTheAtomicWay) {
    // Zero means that the process is not known to have a single thread, so the runtime must not
    // take its shortcut without atomics.
    EXPECT_EQ(__libc_single_threaded, 0);
}

}  // namespace
