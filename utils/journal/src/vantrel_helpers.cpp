// System, path and string-builder helpers of the journal core.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "zu/journal/vantrel.h"

namespace {

// Clears all size bytes of dest, then copies at most size - 1 bytes of from, so the result always
// ends in a terminator: with size 4 and "abcdef" dest holds "abc". A null dest or a size of 0 does
// nothing, and a null from or a count of 0 leaves dest empty.
void zeroCopy(char* dest, unsigned size, const char* from, std::size_t count) {
    if (!dest || size == 0) return;
    std::memset(dest, 0, size);
    if (count > size - 1) count = size - 1;
    if (from && count) std::memcpy(dest, from, count);
}

// Both slash and backslash count as separators, so the path helpers split either style.
bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

extern "C" {

// An empty builder has a null text and a size of 0. Once text exists, size counts its terminating
// byte as well.
void sb_init(string_builder* sb) {
    sb->text = nullptr;
    sb->size = 0;
}

// Frees the text and resets the builder, so the same builder can take new pieces afterwards.
void sb_done(string_builder* sb) {
    std::free(sb->text);
    sb_init(sb);
}

// Measures the formatted length on a copy of args, because one vsnprintf uses up a va_list, then
// formats into a piece of len + 1 bytes. The first piece becomes the text and later pieces are
// joined into a new block. For example, with text "ab1" (size 4), appending "cd" (len 2) allocates
// 6 bytes, copies 3 bytes and then "cd" with its terminator, and size becomes 6. An empty result
// or a failed format leaves the builder unchanged.
void sb_print(string_builder* sb, const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int len = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (len <= 0) return;
    char* piece = static_cast<char*>(std::malloc(static_cast<std::size_t>(len) + 1));
    if (!piece) return;  // memory shortage: the piece is left out
    std::vsnprintf(piece, static_cast<std::size_t>(len) + 1, format, args);
    if (!sb->text) {
        sb->text = piece;
        sb->size = static_cast<unsigned>(len) + 1;
        return;
    }
    // oldLen leaves out the old terminator, so the new piece is written over it.
    const unsigned oldLen = sb->size - 1;
    char* joined = static_cast<char*>(std::malloc(sb->size + static_cast<unsigned>(len)));
    if (!joined) {
        std::free(piece);
        return;
    }
    std::memcpy(joined, sb->text, oldLen);
    std::memcpy(joined + oldLen, piece, static_cast<std::size_t>(len) + 1);
    std::free(sb->text);
    std::free(piece);
    sb->text = joined;
    sb->size += static_cast<unsigned>(len);
}

// A variadic front for sb_print that holds the va_list only for the length of the call.
void sb_printf(string_builder* sb, const char* format, ...) {
    va_list args;
    va_start(args, format);
    sb_print(sb, format, args);
    va_end(args);
}

// Records the last index of a separator and the last index of a dot, or -1 when there is none. A
// null path gives -1 for both. For example, "a.d/app" gives separator 3 and dot 1.
void vantrel_file_path_parse(const char* path, int* last_separator, int* last_dot) {
    int sep = -1, dot = -1;
    for (int i = 0; path && path[i]; ++i) {
        if (isSeparator(path[i])) sep = i;
        if (path[i] == '.') dot = i;
    }
    if (last_separator) *last_separator = sep;
    if (last_dot) *last_dot = dot;
}

// The path is checked on disk. An existing directory keeps its whole path, and any other path
// keeps the text before its last separator. A path without a separator, such as "app.x.y", gives
// an empty result.
void vantrel_file_path_directory(const char* path, char* dest, unsigned size) {
    zeroCopy(dest, size, nullptr, 0);
    if (!path || !dest || size == 0) return;
    std::size_t end = 0;
    if (vantrel_helper_is_directory(path)) {
        end = std::strlen(path);
    } else {
        int sep = -1;
        vantrel_file_path_parse(path, &sep, nullptr);
        if (sep < 0) return;
        end = static_cast<std::size_t>(sep);
    }
    // Trailing separators go, but a separator at index 0 stays: /app gives /.
    while (end > 1 && isSeparator(path[end - 1])) --end;
    // For "/app" the separator is at 0, so end becomes 0 and is set back to 1, which gives "/".
    if (end == 0 && isSeparator(path[0])) end = 1;
    zeroCopy(dest, size, path, end);
}

void vantrel_file_path_file(const char* path, char* dest, unsigned size) {
    zeroCopy(dest, size, nullptr, 0);
    // An existing directory has no file part, so dest stays empty, as for "/".
    if (!path || !dest || size == 0 || vantrel_helper_is_directory(path)) return;
    int sep = -1;
    vantrel_file_path_parse(path, &sep, nullptr);
    // When there is no separator, sep is -1 and file starts at the beginning of the path.
    const char* file = path + sep + 1;
    zeroCopy(dest, size, file, std::strlen(file));
}

void vantrel_file_path_file_wo_ext(const char* path, char* dest, unsigned size) {
    zeroCopy(dest, size, nullptr, 0);
    if (!path || !dest || size == 0 || vantrel_helper_is_directory(path)) return;
    int sep = -1, dot = -1;
    vantrel_file_path_parse(path, &sep, &dot);
    const char* file = path + sep + 1;
    std::size_t len = std::strlen(file);
    // A dot counts only if it comes after the last separator. In "a.d/app" the dot at 1 comes
    // before the separator at 3, so the stem is "app". "/usr/bin/.rc" gives an empty stem.
    if (dot > sep) len = static_cast<std::size_t>(dot - sep - 1);
    zeroCopy(dest, size, file, len);
}

void vantrel_helper_get_time(int* day, int* month, int* year, int* hour, int* minute, int* second) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The reentrant form fills the caller's tm. tm_mon counts from 0 and tm_year counts from 1900,
    // hence the additions.
    localtime_r(&now, &tm);
    *day = tm.tm_mday;
    *month = tm.tm_mon + 1;
    *year = tm.tm_year + 1900;
    *hour = tm.tm_hour;
    *minute = tm.tm_min;
    *second = tm.tm_sec;
}

uint32_t vantrel_helper_ticks(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Gives the milliseconds of the monotonic clock's current day, which restart at 0 every 86400
    // s. For example, 2*86400+1 s and 234999999 ns give 1000 + 234 = 1234. The largest value,
    // 86399999, fits in 32 bits.
    return static_cast<uint32_t>((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1000000);
}

// Returns the kernel's thread id from gettid, not the pthread handle.
int vantrel_helper_thread_id(void) { return static_cast<int>(syscall(SYS_gettid)); }

int vantrel_helper_get_exe_path(char* dest, unsigned size) {
    if (!dest || size == 0) return 0;
    std::memset(dest, 0, size);
    // readlink writes no terminator. Reading at most size - 1 bytes into the zeroed buffer keeps
    // one. The result is the number of bytes read, and a failure gives 0 with dest cleared.
    const ssize_t n = readlink("/proc/self/exe", dest, size - 1);
    if (n <= 0) {
        std::memset(dest, 0, size);
        return 0;
    }
    return static_cast<int>(n);
}

// The 0777 mode is reduced by the process umask, so umask 022 gives 0755.
int vantrel_helper_mkdir(const char* path) { return mkdir(path, 0777) == 0 ? 1 : 0; }

int vantrel_helper_path_exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? 1 : 0;
}

int vantrel_helper_file_touch(const char* path) {
    // Without O_TRUNC, an existing file is only opened and its contents stay as they are.
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0777);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

int vantrel_helper_file_delete(const char* path) { return unlink(path) == 0 ? 1 : 0; }

int vantrel_helper_directory_delete(const char* path) { return rmdir(path) == 0 ? 1 : 0; }

int vantrel_helper_is_directory(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int vantrel_helper_file_rename(const char* from, const char* to) { return rename(from, to) == 0 ? 1 : 0; }

int vantrel_helper_get_file_size(const char* path, uint32_t* size) {
    struct stat st {};
    // Only regular files report a size. A missing path, a directory or another file type gives 0
    // and returns 0.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        *size = 0;
        return 0;
    }
    *size = static_cast<uint32_t>(st.st_size);
    return 1;
}

int vantrel_helper_get_environment_variable_value(const char* name, char* dest, unsigned size) {
    const char* value = std::getenv(name);
    if (!value) return 0;
    // Returns 1 even for an empty value, with dest left empty.
    zeroCopy(dest, size, value, std::strlen(value));
    return 1;
}

void* vantrel_helper_create_mutex(void) {
    // nothrow gives null when allocation fails. The lock, unlock and destroy helpers all accept
    // null, in which case they do nothing.
    auto* m = new (std::nothrow) pthread_mutex_t;
    if (m) pthread_mutex_init(m, nullptr);
    return m;
}

// Accepts only what vantrel_helper_create_mutex returned, because it destroys the mutex and then
// deletes it.
void vantrel_helper_destroy_mutex(void* mutex) {
    auto* m = static_cast<pthread_mutex_t*>(mutex);
    if (!m) return;
    pthread_mutex_destroy(m);
    delete m;
}

void vantrel_helper_lock_mutex(void* mutex) {
    if (mutex) pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex));
}

void vantrel_helper_unlock_mutex(void* mutex) {
    if (mutex) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

void vantrel_helper_set_console_text_color(int color) {
    // Colours 1 to 4 select the bold ANSI red, green, cyan and yellow sequences, and any other
    // value resets the attributes. The escape byte is added by the printf below.
    const char* seq = "[0m";
    switch (color) {
        case 1: seq = "[1;31m"; break;
        case 2: seq = "[1;32m"; break;
        case 3: seq = "[1;36m"; break;
        case 4: seq = "[1;33m"; break;
        default: break;
    }
    std::printf("\x1b%s", seq);
}

}  // extern "C"
