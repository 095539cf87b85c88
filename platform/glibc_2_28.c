// Linked into every ELF module (PluginModule.cmake) so that it loads on glibc 2.28 although it
// is built against a newer glibc. Newer glibc gives some functions a new default version
// (2.29 to 2.35), and the static C++ runtime the modules carry references them under that
// version too. A definition here takes precedence over the C library's when the module is
// linked, so every such reference, ours or the runtime's, ends at the old version. Unused ones
// are dropped with their section. The test of the modules' version needs names what is left.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>

#if !defined(__x86_64__) || !defined(__GLIBC__)
#error "the versions named here are those of glibc on x86-64"
#endif

#define VMX_OLD(name, version) __asm__(".symver vmx_old_" #name ", " #name "@" version)

// 2.29 made pow's error handling a new version; the result is the same computation.
VMX_OLD(pow, "GLIBC_2.2.5");
double vmx_old_pow(double x, double y);
double pow(double x, double y) {
    return vmx_old_pow(x, y);
}

// Before 2.33 stat and its kin were inline calls of these, with a layout version that x86-64
// numbers 1 (_STAT_VER_LINUX, which newer headers no longer define).
enum { vmx_stat_layout = 1 };
VMX_OLD(__xstat, "GLIBC_2.2.5");
VMX_OLD(__lxstat, "GLIBC_2.2.5");
VMX_OLD(__fxstat, "GLIBC_2.2.5");
int vmx_old___xstat(int layout, const char* path, struct stat* out);
int vmx_old___lxstat(int layout, const char* path, struct stat* out);
int vmx_old___fxstat(int layout, int fd, struct stat* out);
int stat(const char* path, struct stat* out) {
    return vmx_old___xstat(vmx_stat_layout, path, out);
}
int lstat(const char* path, struct stat* out) {
    return vmx_old___lxstat(vmx_stat_layout, path, out);
}
int fstat(int fd, struct stat* out) {
    return vmx_old___fxstat(vmx_stat_layout, fd, out);
}
int fstat64(int fd, struct stat64* out) {
    return vmx_old___fxstat(vmx_stat_layout, fd, (struct stat*)out);
}

// 2.34 moved these from libdl and libpthread into libc under new versions. Under 2.28 the old
// versions are found in those libraries, which the modules therefore name as needed.
VMX_OLD(dlopen, "GLIBC_2.2.5");
VMX_OLD(dlclose, "GLIBC_2.2.5");
VMX_OLD(dlsym, "GLIBC_2.2.5");
VMX_OLD(dlerror, "GLIBC_2.2.5");
VMX_OLD(dladdr, "GLIBC_2.2.5");
VMX_OLD(dladdr1, "GLIBC_2.3.3");
void* vmx_old_dlopen(const char* file, int mode);
int vmx_old_dlclose(void* handle);
void* vmx_old_dlsym(void* handle, const char* name);
char* vmx_old_dlerror(void);
int vmx_old_dladdr(const void* address, Dl_info* info);
int vmx_old_dladdr1(const void* address, Dl_info* info, void** extra, int flags);
void* dlopen(const char* file, int mode) {
    return vmx_old_dlopen(file, mode);
}
int dlclose(void* handle) {
    return vmx_old_dlclose(handle);
}
void* dlsym(void* restrict handle, const char* restrict name) {
    return vmx_old_dlsym(handle, name);
}
char* dlerror(void) {
    return vmx_old_dlerror();
}
int dladdr(const void* address, Dl_info* info) {
    return vmx_old_dladdr(address, info);
}
int dladdr1(const void* address, Dl_info* info, void** extra, int flags) {
    return vmx_old_dladdr1(address, info, extra, flags);
}

VMX_OLD(pthread_create, "GLIBC_2.2.5");
VMX_OLD(pthread_join, "GLIBC_2.2.5");
VMX_OLD(pthread_detach, "GLIBC_2.2.5");
VMX_OLD(pthread_once, "GLIBC_2.2.5");
VMX_OLD(pthread_key_create, "GLIBC_2.2.5");
VMX_OLD(__pthread_key_create, "GLIBC_2.2.5");
VMX_OLD(pthread_key_delete, "GLIBC_2.2.5");
VMX_OLD(pthread_getspecific, "GLIBC_2.2.5");
VMX_OLD(pthread_setspecific, "GLIBC_2.2.5");
int vmx_old_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
int vmx_old_pthread_join(pthread_t thread, void** result);
int vmx_old_pthread_detach(pthread_t thread);
int vmx_old_pthread_once(pthread_once_t* once, void (*init)(void));
int vmx_old_pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
int vmx_old___pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
int vmx_old_pthread_key_delete(pthread_key_t key);
void* vmx_old_pthread_getspecific(pthread_key_t key);
int vmx_old_pthread_setspecific(pthread_key_t key, const void* value) __attr_access_none(2);
int pthread_create(pthread_t* restrict thread, const pthread_attr_t* restrict attr, void* (*start)(void*),
                   void* restrict arg) {
    return vmx_old_pthread_create(thread, attr, start, arg);
}
int pthread_join(pthread_t thread, void** result) {
    return vmx_old_pthread_join(thread, result);
}
int pthread_detach(pthread_t thread) {
    return vmx_old_pthread_detach(thread);
}
int pthread_once(pthread_once_t* once, void (*init)(void)) {
    return vmx_old_pthread_once(once, init);
}
int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    return vmx_old_pthread_key_create(key, destructor);
}
// The C++ runtime takes this one's address to tell whether threads exist; with the module
// needing libpthread they always do.
int __pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    return vmx_old___pthread_key_create(key, destructor);
}
int pthread_key_delete(pthread_key_t key) {
    return vmx_old_pthread_key_delete(key);
}
void* pthread_getspecific(pthread_key_t key) {
    return vmx_old_pthread_getspecific(key);
}
int pthread_setspecific(pthread_key_t key, const void* value) {
    return vmx_old_pthread_setspecific(key, value);
}

// 2.32 lets a program say it has a single thread, so that reference counts may skip atomic
// operations; a module cannot know, so it always takes the atomic way.
char __libc_single_threaded = 0;

// 2.35's lookup of the object holding a code address, which the static unwinder calls to find
// the exception tables. The same answer from dl_iterate_phdr, as the unwinder found it before;
// the unwinder reads only the tables, so the link map is left out.
struct vmx_object_search {
    uintptr_t address;
    struct dl_find_object* found;
};

static int vmx_search_object(struct dl_phdr_info* object, size_t size, void* data) {
    (void)size;
    struct vmx_object_search* search = data;
    uintptr_t start = UINTPTR_MAX, end = 0;
    const ElfW(Phdr)* tables = NULL;
    int holds = 0;
    for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &object->dlpi_phdr[i];
        if (segment->p_type == PT_GNU_EH_FRAME) tables = segment;
        if (segment->p_type != PT_LOAD) continue;
        const uintptr_t from = object->dlpi_addr + segment->p_vaddr, to = from + segment->p_memsz;
        if (search->address >= from && search->address < to) holds = 1;
        if (from < start) start = from;
        if (to > end) end = to;
    }
    if (!holds) return 0;
    search->found->dlfo_flags = 0;
    search->found->dlfo_map_start = (void*)start;
    search->found->dlfo_map_end = (void*)end;
    search->found->dlfo_link_map = NULL;
    search->found->dlfo_eh_frame = tables != NULL ? (void*)(object->dlpi_addr + tables->p_vaddr) : NULL;
    return 1;
}

int _dl_find_object(void* address, struct dl_find_object* found) {
    struct vmx_object_search search = {(uintptr_t)address, found};
    return dl_iterate_phdr(vmx_search_object, &search) != 0 ? 0 : -1;
}
