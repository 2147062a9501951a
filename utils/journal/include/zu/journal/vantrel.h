// The journal core: one logging context per journal, lines composed from
// optional leading fields and a printf-formatted message, handed to up to six
// writers under the context's lock. Exported under plain (unmangled) names.
#ifndef ZU_JOURNAL_VANTREL_H
#define ZU_JOURNAL_VANTREL_H

#include <stdarg.h>
#include <stdint.h>

#include "zu_journal_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Size of each path buffer, terminating NUL included, so a name keeps at most 4095 characters;
// rotate_file's .1 and .2 names get one byte less.
#define VANTREL_PATH_SIZE 4096
// Slots in vantrel_context::writers; vantrel_add_writer ignores a seventh writer, and
// vantrel_print never reads past this many.
#define VANTREL_MAX_WRITERS 6

// Levels are single bits.
#define VANTREL_LEVEL_FATAL 1
// A line's level is ANDed with level_mask, so a mask of 24 (ERROR | WARN) passes just those two;
// levelName names any other value NOTSET.
#define VANTREL_LEVEL_ALERT 2
#define VANTREL_LEVEL_CRIT 4
#define VANTREL_LEVEL_ERROR 8
#define VANTREL_LEVEL_WARN 16
#define VANTREL_LEVEL_NOTICE 32
#define VANTREL_LEVEL_INFO 64
#define VANTREL_LEVEL_DEBUG 128
// TRACE lies outside the global context's default mask of 0xFF, so the plain entry points drop it
// unless ZU_JOURNAL_LEVEL_MASK includes this bit.
#define VANTREL_LEVEL_TRACE 256

// Bits of line_field_mask, in the order the fields appear.
#define VANTREL_FIELD_TICKS 1
// Each field ends in a space: ticks as "[0000001234] ", date and time as "dd/mm/yyyy hh:mm:ss ".
#define VANTREL_FIELD_DATE_TIME 2
// Printed as "[T" and four hex digits of the id's low 16 bits.
#define VANTREL_FIELD_THREAD_ID 4
#define VANTREL_FIELD_LEVEL 8
// The level field is an eight-character padded name; the context field is module or function text
// followed by ": ", left out when that text is null or empty. A mask of 31 sets all five.
#define VANTREL_FIELD_CONTEXT 16

// Bits of writer_mask.
#define VANTREL_WRITER_FILE 1
// The global context adds the file writer first, then the console writer, according to these bits.
#define VANTREL_WRITER_CONSOLE 2

// The part of a context given to every writer call: the file writer reads file_name and max_size,
// the console writer only console_style.
typedef struct vantrel_output {
    char file_name[VANTREL_PATH_SIZE];  // empty: the file writer writes nothing
    uint32_t max_size;                  // below 512: no rotation
    int console_style;                  // 1: coloured console lines
} vantrel_output;

// Receives the address of the context's mutex field, not the mutex itself, so vantrel_enter and
// vantrel_leave dereference it.
typedef void (*vantrel_lock_fn)(void* user_data, void* mutex_field);
typedef void (*vantrel_get_time_fn)(void* user_data, int* day, int* month, int* year, int* hour, int* minute,
                                    int* second);
// The value is printed zero-padded to ten decimal digits in brackets.
typedef uint32_t (*vantrel_ticks_fn)(void* user_data);
typedef int (*vantrel_thread_id_fn)(void* user_data);
// line is NUL-terminated and ends in '\n'; length counts the characters before the NUL.
typedef void (*vantrel_writer_fn)(void* user_data, const vantrel_output* output, int level, const char* line,
                                  unsigned length);
// Runs with the context's lock held; its return is what vantrel_ioctl returns, so it may carry a
// small integer cast to a pointer, as FileJournal's size getter does.
typedef void* (*vantrel_ioctl_fn)(void* user_data, void* param);

// With null enter and leave, lines are written without locking; a null ticks, get_time or
// thread_id leaves its field out even when the field's bit is set.
typedef struct vantrel_context {
    // Passed unchanged as the first argument of every callback; FileJournal stores itself here,
    // and the global context stores null.
    void* user_data;
    int line_field_mask;
    int context_type;  // 0: module text, 1: function text, other: none
    vantrel_lock_fn enter;
    vantrel_lock_fn leave;
    vantrel_get_time_fn get_time;
    vantrel_ticks_fn ticks;
    vantrel_thread_id_fn thread_id;
    // Number of used writer slots; vantrel_add_writer treats a negative count as zero.
    int writer_count;
    vantrel_writer_fn writers[VANTREL_MAX_WRITERS];
    // Otherwise a line passes only if its level shares a bit with the mask.
    int level_mask;   // 0: every level passes
    int writer_mask;  // read by runtime_configure and the global context only
    vantrel_output output;
    void* mutex;  // a plain pthread mutex from vantrel_helper_create_mutex
} vantrel_context;

// A growable text buffer filled by sb_print and sb_printf; vantrel_print hands writers size - 1 as
// the line length and skips them while text is null.
typedef struct string_builder {
    char* text;
    unsigned size;  // allocated bytes, terminating NUL included
} string_builder;

// Context operations.
ZU_JOURNAL_EXPORT void vantrel_print(vantrel_context* ctx, int level, const char* module, const char* function,
                                     const char* format, va_list args) __attribute__((format(printf, 5, 0)));
// Variadic form of vantrel_print, with the same filtering and writers.
ZU_JOURNAL_EXPORT void vantrel_printf(vantrel_context* ctx, int level, const char* module, const char* function,
                                      const char* format, ...) __attribute__((format(printf, 5, 6)));
// Renders data as uppercase hex, eight bytes to a group and four groups to a line, and logs
// "title: [ hex ]", or the hex on its own lines between brackets when length exceeds 8; a negative
// length, or null data with a positive length, logs an empty dump.
ZU_JOURNAL_EXPORT void vantrel_dump(vantrel_context* ctx, int level, const char* module, const char* function,
                                    const char* title, const void* data, int length);
// Runs fn under the context's lock with its user_data; a null context or fn returns null without
// calling anything.
ZU_JOURNAL_EXPORT void* vantrel_ioctl(vantrel_context* ctx, vantrel_ioctl_fn fn, void* param);
// Appends to the writer table and returns ctx; when the table is full, the writer is dropped
// without notice.
ZU_JOURNAL_EXPORT vantrel_context* vantrel_add_writer(vantrel_context* ctx, vantrel_writer_fn writer);
// Overrides writer_mask, console_style, max_size, context_type, level_mask and line_field_mask
// from their ZU_JOURNAL_* variables when these hold whole numbers, then picks the file name if the
// file bit is set.
ZU_JOURNAL_EXPORT void runtime_configure(vantrel_context* ctx);
// Moves path.1 to path.2, deleting an older path.2 first, then path to path.1; a null, empty or
// too long path is left alone.
ZU_JOURNAL_EXPORT void rotate_file(const char* path);
// Before a line that would take the file past max_size (only when that is at least 512), rotates
// it, then opens, appends, flushes and closes the file for each line.
ZU_JOURNAL_EXPORT void vantrel_file_writer(void* user_data, const vantrel_output* output, int level,
                                           const char* line, unsigned length);
// With console_style 1, sets a colour chosen by level before the line and colour 0 after it;
// otherwise prints plain.
ZU_JOURNAL_EXPORT void vantrel_console_writer(void* user_data, const vantrel_output* output, int level,
                                              const char* line, unsigned length);
// Locks the mutex whose pointer is stored at mutex_field; a null field does nothing.
ZU_JOURNAL_EXPORT void vantrel_enter(void* user_data, void* mutex_field);
ZU_JOURNAL_EXPORT void vantrel_leave(void* user_data, void* mutex_field);
ZU_JOURNAL_EXPORT void vantrel_get_time(void* user_data, int* day, int* month, int* year, int* hour, int* minute,
                                        int* second);
ZU_JOURNAL_EXPORT uint32_t vantrel_ticks(void* user_data);
ZU_JOURNAL_EXPORT int vantrel_thread_id(void* user_data);

// Entry points through the process-wide context, configured from ZU_JOURNAL_*.
ZU_JOURNAL_EXPORT void log_entry_50__(int level, const char* module, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The va_list form of log_entry_50__; both reach the global context, which is made on first use.
ZU_JOURNAL_EXPORT void log_print_50__(int level, const char* module, const char* function, const char* format,
                                      va_list args) __attribute__((format(printf, 4, 0)));
ZU_JOURNAL_EXPORT void log_dump_50__(int level, const char* module, const char* function, const char* title,
                                     const void* data, int length);
// The global context's user_data is null, so fn receives null as its first argument.
ZU_JOURNAL_EXPORT void* log_ioctl_50__(vantrel_ioctl_fn fn, void* param);
// Writes the message at FATAL and returns 0; stopping the process is left to the caller.
ZU_JOURNAL_EXPORT int log_assert_50__(const char* module, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// String builder.
ZU_JOURNAL_EXPORT void sb_init(string_builder* sb);
ZU_JOURNAL_EXPORT void sb_done(string_builder* sb);
ZU_JOURNAL_EXPORT void sb_print(string_builder* sb, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Variadic form of sb_print.
ZU_JOURNAL_EXPORT void sb_printf(string_builder* sb, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Path functions: each zero-fills the destination and copies at most size - 1 characters.
ZU_JOURNAL_EXPORT void vantrel_file_path_parse(const char* path, int* last_separator, int* last_dot);
// vantrel.cpp uses this with file_wo_ext on the executable's path to build the default journal
// name.
ZU_JOURNAL_EXPORT void vantrel_file_path_directory(const char* path, char* dest, unsigned size);
ZU_JOURNAL_EXPORT void vantrel_file_path_file(const char* path, char* dest, unsigned size);
ZU_JOURNAL_EXPORT void vantrel_file_path_file_wo_ext(const char* path, char* dest, unsigned size);

// System functions: 1 means success, 0 failure, unless stated otherwise.
ZU_JOURNAL_EXPORT void vantrel_helper_get_time(int* day, int* month, int* year, int* hour, int* minute, int* second);
ZU_JOURNAL_EXPORT uint32_t vantrel_helper_ticks(void);
ZU_JOURNAL_EXPORT int vantrel_helper_thread_id(void);
ZU_JOURNAL_EXPORT int vantrel_helper_get_exe_path(char* dest, unsigned size);  // the path length, 0 on failure
ZU_JOURNAL_EXPORT int vantrel_helper_mkdir(const char* path);
ZU_JOURNAL_EXPORT int vantrel_helper_path_exists(const char* path);
ZU_JOURNAL_EXPORT int vantrel_helper_file_touch(const char* path);
ZU_JOURNAL_EXPORT int vantrel_helper_file_delete(const char* path);
ZU_JOURNAL_EXPORT int vantrel_helper_directory_delete(const char* path);
ZU_JOURNAL_EXPORT int vantrel_helper_is_directory(const char* path);
ZU_JOURNAL_EXPORT int vantrel_helper_file_rename(const char* from, const char* to);
// The file writer rotates only when this reports success.
ZU_JOURNAL_EXPORT int vantrel_helper_get_file_size(const char* path, uint32_t* size);
// configure_default_file_name passes the context's own file_name buffer as dest.
ZU_JOURNAL_EXPORT int vantrel_helper_get_environment_variable_value(const char* name, char* dest, unsigned size);
// The context's lock; FileJournal's destructor destroys it again.
ZU_JOURNAL_EXPORT void* vantrel_helper_create_mutex(void);
ZU_JOURNAL_EXPORT void vantrel_helper_destroy_mutex(void* mutex);
ZU_JOURNAL_EXPORT void vantrel_helper_lock_mutex(void* mutex);
ZU_JOURNAL_EXPORT void vantrel_helper_unlock_mutex(void* mutex);
// Takes the numbers from consoleColour in vantrel.cpp; 0 is also what the console writer sets
// after each line.
ZU_JOURNAL_EXPORT void vantrel_helper_set_console_text_color(int color);

#ifdef __cplusplus
}
#endif

#endif
