// The journal core: line composition, hex dumps, the file and console
// writers with rotation, the environment settings and the process-wide
// context behind the plain entry points.
#include "zu/journal/vantrel.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vantrel_internal.h"

namespace {

// Each name is padded to eight characters, since the level field adds no separator; a value with
// no bit or several bits set is NOTSET.
const char* levelName(int level) {
    switch (level) {
        case 1: return "FATAL   ";
        case 2: return "ALERT   ";
        case 4: return "CRIT    ";
        case 8: return "ERROR   ";
        case 16: return "WARN    ";
        case 32: return "NOTICE  ";
        case 64: return "INFO    ";
        case 128: return "DEBUG   ";
        case 256: return "TRACE   ";
        default: return "NOTSET  ";
    }
}

// Maps a level to the number passed to vantrel_helper_set_console_text_color: FATAL to ERROR share
// one, NOTICE and INFO another, and DEBUG, TRACE and anything else get 0, the same value that
// resets after a line.
int consoleColour(int level) {
    switch (level) {
        case 1: case 2: case 4: case 8: return 1;
        case 16: return 4;
        case 32: case 64: return 3;
        default: return 0;
    }
}

// context_type 0 picks the module, 1 the function, and any other value leaves the context field
// empty even when its bit is set.
const char* contextText(const vantrel_context* ctx, const char* module, const char* function) {
    if (ctx->context_type == 0) return module;
    if (ctx->context_type == 1) return function;
    return nullptr;
}

// Writes the text of a value that is a whole number (strtol base 0) into
// value; an unset variable or trailing garbage leaves it unchanged.
template <typename T>
void readNumber(const char* name, T& field) {
    long value = 0;
    if (zu_journal_get_numeric_variable(name, &value)) field = static_cast<T>(value);
}

// Keeps ZU_JOURNAL_FILE_NAME when it is set; otherwise builds <executable's
// directory>/logs/<executable's name without extension>.log.
void configure_default_file_name(vantrel_context* ctx) {
    char* name = ctx->output.file_name;
    if (vantrel_helper_get_environment_variable_value("ZU_JOURNAL_FILE_NAME", name, VANTREL_PATH_SIZE)) return;
    char exe[VANTREL_PATH_SIZE];
    // Without the executable's path the name stays as it was, which in a freshly cleared context
    // is empty, so the file writer writes nothing.
    if (!vantrel_helper_get_exe_path(exe, sizeof exe)) return;
    char dir[VANTREL_PATH_SIZE];
    char file[VANTREL_PATH_SIZE];
    vantrel_file_path_directory(exe, dir, sizeof dir);
    vantrel_file_path_file_wo_ext(exe, file, sizeof file);
    char logs[VANTREL_PATH_SIZE];
    int n = std::snprintf(logs, sizeof logs, "%s/logs", dir);
    // A directory too long for "/logs" to fit also leaves the name unchanged.
    if (n < 0 || static_cast<unsigned>(n) >= sizeof logs) return;
    char full[VANTREL_PATH_SIZE];
    n = std::snprintf(full, sizeof full, "%s/%s.log", logs, file);
    // A name that does not fit is refused rather than cut into another path.
    if (n < 0 || static_cast<unsigned>(n) >= sizeof full) return;
    // Only the logs directory itself is created; if that fails, the file writer's opens fail and
    // their lines are dropped.
    if (!vantrel_helper_path_exists(logs)) vantrel_helper_mkdir(logs);
    // n excludes the NUL, so n + 1 bytes copy the name with its terminator, and the name changes
    // only once it is known to fit.
    std::memcpy(name, full, static_cast<std::size_t>(n) + 1);
}

// One descriptor held in reserve for the file writers. A process out of
// descriptors would otherwise lose the very line that reports it (a failed
// accept, say), since the journal opens its file for every line: the writer
// gives the reserve up for that open and takes it back after its close.
std::atomic<int> g_reserve{-1};
// Orders openForAppend's use of the reserve with takeReserve, so one descriptor is never closed
// twice or reopened while in use.
pthread_mutex_t g_reserve_lock = PTHREAD_MUTEX_INITIALIZER;

// Reopens the reserve after a writer spent it; the check before the lock keeps the usual case, a
// reserve already held, from locking.
void takeReserve() {
    if (g_reserve.load(std::memory_order_relaxed) >= 0) return;
    pthread_mutex_lock(&g_reserve_lock);
    if (g_reserve.load(std::memory_order_relaxed) < 0)
        g_reserve.store(open("/dev/null", O_RDONLY | O_CLOEXEC), std::memory_order_relaxed);
    pthread_mutex_unlock(&g_reserve_lock);
}

FILE* openForAppend(const char* path) {
    // "ae" appends and sets close-on-exec; only a failure from lack of descriptors leads to the
    // reserve.
    FILE* f = std::fopen(path, "ae");
    if (f || (errno != EMFILE && errno != ENFILE)) return f;
    pthread_mutex_lock(&g_reserve_lock);
    // The exchange leaves -1, so a second writer in the same shortage finds no reserve and gives
    // up its line, while takeReserve after the close makes a new one.
    const int reserve = g_reserve.exchange(-1, std::memory_order_relaxed);
    if (reserve >= 0) {
        close(reserve);
        f = std::fopen(path, "ae");
    }
    pthread_mutex_unlock(&g_reserve_lock);
    return f;
}

// Static storage for the process-wide context; g_published points at it only once it is fully
// configured.
vantrel_context g_context;
std::atomic<vantrel_context*> g_published{nullptr};
pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;

// Makes the global context once, under a lock that lives as long as the
// process; a caller that lost the race finds it made.
vantrel_context* vantrel_global_init() {
    pthread_mutex_lock(&g_init_lock);
    vantrel_context* ctx = g_published.load(std::memory_order_relaxed);
    if (!ctx) {
        ctx = &g_context;
        std::memset(ctx, 0, sizeof *ctx);
        ctx->mutex = vantrel_helper_create_mutex();
        ctx->user_data = nullptr;
        // 31 sets all five line fields, 0xFF passes FATAL through DEBUG but not TRACE, and a max
        // size of 0 means no rotation unless ZU_JOURNAL_MAX_SIZE sets one.
        ctx->line_field_mask = 31;
        ctx->context_type = 0;
        ctx->level_mask = 0xFF;
        ctx->writer_mask = VANTREL_WRITER_FILE;
        ctx->output.max_size = 0;
        ctx->output.console_style = 1;
        ctx->enter = vantrel_enter;
        ctx->leave = vantrel_leave;
        ctx->get_time = vantrel_get_time;
        ctx->ticks = vantrel_ticks;
        ctx->thread_id = vantrel_thread_id;
        // Runs before the writers are added, so ZU_JOURNAL_WRITER_MASK decides which ones the
        // context gets; writer_count is zeroed again after it.
        runtime_configure(ctx);
        ctx->writer_count = 0;
        if (ctx->writer_mask & VANTREL_WRITER_FILE) vantrel_add_writer(ctx, vantrel_file_writer);
        if (ctx->writer_mask & VANTREL_WRITER_CONSOLE) vantrel_add_writer(ctx, vantrel_console_writer);
        // The release pairs with the acquire in globalContext: a thread that sees the pointer also
        // sees every field set above.
        g_published.store(ctx, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_init_lock);
    return ctx;
}

vantrel_context* globalContext() {
    // After the first call this is one atomic load with no lock.
    vantrel_context* ctx = g_published.load(std::memory_order_acquire);
    return ctx ? ctx : vantrel_global_init();
}

}  // namespace

// strtol base 0 accepts decimal, 0x hex or leading-0 octal text, so "0x1FF" gives 511; anything
// after the number returns 0 and leaves value unchanged.
int zu_journal_get_numeric_variable(const char* name, long* value) {
    char text[VANTREL_PATH_SIZE];
    if (!vantrel_helper_get_environment_variable_value(name, text, sizeof text)) return 0;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (!end || *end != '\0') return 0;
    *value = v;
    return 1;
}

extern "C" {

void vantrel_print(vantrel_context* ctx, int level, const char* module, const char* function, const char* format,
                   va_list args) {
    // A null context or format writes nothing and takes no lock.
    if (!ctx || !format) return;
    if (ctx->enter) ctx->enter(ctx->user_data, &ctx->mutex);
    // The level is tested under the lock: with mask 0xFF, level 64 passes and level 256 returns
    // here.
    if (ctx->level_mask != 0 && (level & ctx->level_mask) == 0) {
        if (ctx->leave) ctx->leave(ctx->user_data, &ctx->mutex);
        return;
    }
    string_builder sb;
    sb_init(&sb);
    const int fields = ctx->line_field_mask;
    // Fields are added in bit order, each only when its callback is set.
    if ((fields & VANTREL_FIELD_TICKS) && ctx->ticks)
        sb_printf(&sb, "[%010lu] ", static_cast<unsigned long>(ctx->ticks(ctx->user_data)));
    if ((fields & VANTREL_FIELD_DATE_TIME) && ctx->get_time) {
        int d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0;
        ctx->get_time(ctx->user_data, &d, &mo, &y, &h, &mi, &s);
        sb_printf(&sb, "%02d/%02d/%04d %02d:%02d:%02d ", d, mo, y, h, mi, s);
    }
    if ((fields & VANTREL_FIELD_THREAD_ID) && ctx->thread_id)
        sb_printf(&sb, "[T%04X] ", static_cast<unsigned>(ctx->thread_id(ctx->user_data)) & 0xFFFFu);
    if (fields & VANTREL_FIELD_LEVEL) sb_printf(&sb, "%s", levelName(level));
    if (fields & VANTREL_FIELD_CONTEXT) {
        const char* text = contextText(ctx, module, function);
        if (text && *text) sb_printf(&sb, "%s: ", text);
    }
    // The caller's arguments are consumed here, once, after all leading fields.
    sb_print(&sb, format, args);
    // Every writer gets a complete line ending in a newline.
    sb_printf(&sb, "%s", "\n");
    if (sb.text) {
        // The count is read again after each call, as a writer may add one.
        for (int i = 0; i < ctx->writer_count && i < VANTREL_MAX_WRITERS; ++i) {
            // Writers run one after another under the lock, so lines from different threads never
            // interleave within one writer.
            if (ctx->writers[i]) ctx->writers[i](ctx->user_data, &ctx->output, level, sb.text, sb.size - 1);
        }
    }
    sb_done(&sb);
    if (ctx->leave) ctx->leave(ctx->user_data, &ctx->mutex);
}

void vantrel_printf(vantrel_context* ctx, int level, const char* module, const char* function, const char* format,
                    ...) {
    va_list args;
    va_start(args, format);
    vantrel_print(ctx, level, module, function, format, args);
    va_end(args);
}

void vantrel_dump(vantrel_context* ctx, int level, const char* module, const char* function, const char* title,
                  const void* data, int length) {
    if (!ctx) return;
    // Such a dump is logged with empty brackets rather than skipped.
    if (length < 0 || (length > 0 && !data)) length = 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::size_t groups = static_cast<std::size_t>(length) / 8;
    const std::size_t rest = static_cast<std::size_t>(length) % 8;
    // Each group takes 17 bytes, 16 hex digits and a space or newline; a remainder gets 17 too,
    // plus one byte for the NUL. For 20 bytes: 2 groups and 4 left, 17 * 2 + 17 + 1 = 52 bytes.
    char* text = static_cast<char*>(std::malloc(groups * 17 + (rest ? 17 : 0) + 1));
    if (!text) return;
    static const char kHex[] = "0123456789ABCDEF";
    char* p = text;
    std::size_t at = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        for (int i = 0; i < 8; ++i, ++at) {
            *p++ = kHex[bytes[at] >> 4];
            *p++ = kHex[bytes[at] & 0x0F];
        }
        *p++ = (g % 4 == 3) ? '\n' : ' ';
    }
    for (std::size_t i = 0; i < rest; ++i, ++at) {
        *p++ = kHex[bytes[at] >> 4];
        *p++ = kHex[bytes[at] & 0x0F];
    }
    *p = '\0';
    // Twenty bytes print as "title: [", a line of two 16-digit groups and 8 more digits, then "]";
    // eight bytes or fewer stay on one line between "[ " and " ]".
    if (length > 8)
        vantrel_printf(ctx, level, module, function, "%s: [\n%s\n]", title ? title : "", text);
    else
        vantrel_printf(ctx, level, module, function, "%s: [ %s ]", title ? title : "", text);
    std::free(text);
}

void* vantrel_ioctl(vantrel_context* ctx, vantrel_ioctl_fn fn, void* param) {
    if (!ctx || !fn) return nullptr;
    // The callback takes the same lock as vantrel_print, so it can change the context between
    // lines but never during one.
    if (ctx->enter) ctx->enter(ctx->user_data, &ctx->mutex);
    void* result = fn(ctx->user_data, param);
    if (ctx->leave) ctx->leave(ctx->user_data, &ctx->mutex);
    return result;
}

vantrel_context* vantrel_add_writer(vantrel_context* ctx, vantrel_writer_fn writer) {
    if (!ctx) return ctx;
    // A negative count is treated as an empty table.
    if (ctx->writer_count < 0) ctx->writer_count = 0;
    if (ctx->writer_count >= VANTREL_MAX_WRITERS) return ctx;
    ctx->writers[ctx->writer_count++] = writer;
    return ctx;
}

void runtime_configure(vantrel_context* ctx) {
    if (!ctx) return;
    // Each field keeps its value unless its variable holds a whole number; the max size is stored
    // as a uint32_t and the masks as ints.
    readNumber("ZU_JOURNAL_WRITER_MASK", ctx->writer_mask);
    readNumber("ZU_JOURNAL_CONSOLE_STYLE", ctx->output.console_style);
    readNumber("ZU_JOURNAL_MAX_SIZE", ctx->output.max_size);
    readNumber("ZU_JOURNAL_CONTEXT_TYPE", ctx->context_type);
    readNumber("ZU_JOURNAL_LEVEL_MASK", ctx->level_mask);
    readNumber("ZU_JOURNAL_LINE_FIELD_MASK", ctx->line_field_mask);
    // Runs after the mask is read, so the default name is chosen only when the environment still
    // asks for the file writer.
    if (ctx->writer_mask & VANTREL_WRITER_FILE) configure_default_file_name(ctx);
}

void rotate_file(const char* path) {
    if (!path || !*path) return;
    char first[VANTREL_PATH_SIZE - 1];
    char second[VANTREL_PATH_SIZE - 1];
    // Each name cut to 4094 characters: for a path of 4093 both are path
    // + ".", one older generation. From 4094 on they would be cut into the
    // path itself, the live journal or another file of the folder: leave
    // the journal alone.
    if (std::strlen(path) >= sizeof first - 1) return;
    if (std::snprintf(first, sizeof first, "%s.%ld", path, 1L) < 0 ||
        std::snprintf(second, sizeof second, "%s.%ld", path, 2L) < 0)
        return;
    // If an existing .2 cannot be deleted, .1 stays where it is and is deleted below instead.
    if (vantrel_helper_path_exists(first)) {
        bool shift = true;
        if (vantrel_helper_path_exists(second) && !vantrel_helper_file_delete(second)) shift = false;
        if (shift) vantrel_helper_file_rename(first, second);
    }
    if (!vantrel_helper_path_exists(path)) return;
    // If .1 can be neither moved nor deleted, the live journal stays in place and keeps growing
    // past the limit.
    if (vantrel_helper_path_exists(first) && !vantrel_helper_file_delete(first)) return;
    vantrel_helper_file_rename(path, first);
}

void vantrel_file_writer(void* user_data, const vantrel_output* output, int level, const char* line,
                         unsigned length) {
    if (!output || !line || output->file_name[0] == '\0') return;
    const char* path = output->file_name;
    uint32_t size = 0;
    // The sum is taken in 64 bits, so it cannot wrap. With limit 102400, size 102300 and a
    // 120-byte line, 102420 exceeds it, so the file rotates and the line starts a new one.
    if (output->max_size >= 512 && vantrel_helper_get_file_size(path, &size) &&
        static_cast<uint64_t>(size) + length > output->max_size) {
        rotate_file(path);
    }
    FILE* f = openForAppend(path);
    if (!f) return;
    std::fwrite(line, 1, length, f);
    std::fflush(f);
    std::fclose(f);
    // Takes the reserve back after the close, when the descriptor the write used is free again.
    takeReserve();
}

void vantrel_console_writer(void* user_data, const vantrel_output* output, int level, const char* line,
                            unsigned length) {
    if (!line) return;
    // With no output or any style but 1, the line is printed without colour changes.
    if (!output || output->console_style != 1) {
        std::printf("%s", line);
        std::fflush(stdout);
        return;
    }
    vantrel_helper_set_console_text_color(consoleColour(level));
    std::printf("%s", line);
    vantrel_helper_set_console_text_color(0);
    // Nothing held back in stdio: a process that dies next keeps its last line.
    std::fflush(stdout);
}

void vantrel_enter(void* user_data, void* mutex_field) {
    // mutex_field is the address of ctx->mutex; the mutex pointer stored there is what gets
    // locked.
    if (mutex_field) vantrel_helper_lock_mutex(*static_cast<void**>(mutex_field));
}

void vantrel_leave(void* user_data, void* mutex_field) {
    if (mutex_field) vantrel_helper_unlock_mutex(*static_cast<void**>(mutex_field));
}

void vantrel_get_time(void* user_data, int* day, int* month, int* year, int* hour, int* minute, int* second) {
    vantrel_helper_get_time(day, month, year, hour, minute, second);
}

uint32_t vantrel_ticks(void* user_data) { return vantrel_helper_ticks(); }

int vantrel_thread_id(void* user_data) { return vantrel_helper_thread_id(); }

void log_entry_50__(int level, const char* module, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // globalContext makes the context on the first call from any of these entry points.
    vantrel_print(globalContext(), level, module, function, format, args);
    va_end(args);
}

void log_print_50__(int level, const char* module, const char* function, const char* format, va_list args) {
    vantrel_print(globalContext(), level, module, function, format, args);
}

void log_dump_50__(int level, const char* module, const char* function, const char* title, const void* data,
                   int length) {
    vantrel_dump(globalContext(), level, module, function, title, data, length);
}

void* log_ioctl_50__(vantrel_ioctl_fn fn, void* param) { return vantrel_ioctl(globalContext(), fn, param); }

int log_assert_50__(const char* module, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vantrel_print(globalContext(), VANTREL_LEVEL_FATAL, module, function, format, args);
    va_end(args);
    // Always returns 0, after the FATAL line is written.
    return 0;
}

}  // extern "C"
