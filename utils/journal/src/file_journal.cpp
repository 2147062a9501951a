/*
 * Wraps one vantrel_context per FileJournal. initGod sets it up with the ticks and date fields,
 * every level passing, the file writer alone and a 102400-byte rotation limit. The getters and
 * setters go through vantrel_ioctl, so they take the same lock as the writes, and the size crosses
 * that call packed into the pointer argument or return. Each write is logged at INFO with no
 * module or function text.
 */
#include "zu/journal/file_journal.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "vantrel_internal.h"
#include "zu/journal/vantrel.h"

namespace zu {

namespace {

constexpr uint32_t kDefaultMaxSize = 102400;

// Zero-filling first keeps a shorter new name free of the old name's tail; copying at most 4095
// characters keeps the final NUL.
void copyName(vantrel_context* ctx, const std::string& name) {
    std::memset(ctx->output.file_name, 0, sizeof ctx->output.file_name);
    std::strncpy(ctx->output.file_name, name.c_str(), sizeof ctx->output.file_name - 1);
}

}  // namespace

FileJournal::FileJournal() : context_(new vantrel_context()) {
    initGod();
    long limit = 0;
    // Read after initGod, so a whole number in ZU_JOURNAL_MAX_SIZE wins over the default.
    if (zu_journal_get_numeric_variable("ZU_JOURNAL_MAX_SIZE", &limit))
        context_->output.max_size = static_cast<uint32_t>(limit);
}

FileJournal::FileJournal(const std::string& fileName, long maxSize) : context_(new vantrel_context()) {
    initGod();
    copyName(context_, fileName);
    context_->output.max_size = static_cast<uint32_t>(maxSize);
    long limit = 0;
    // Here it also wins over the maxSize argument.
    if (zu_journal_get_numeric_variable("ZU_JOURNAL_MAX_SIZE", &limit))
        context_->output.max_size = static_cast<uint32_t>(limit);
}

FileJournal::~FileJournal() {
    // The mutex belongs to the context, so it is destroyed before the context is freed; no write
    // may still be running.
    vantrel_helper_destroy_mutex(context_->mutex);
    delete context_;
}

void FileJournal::initGod() {
    // Clears the whole context, name and writer table included, so the file writer writes nothing
    // until a name is set.
    std::memset(context_, 0, sizeof *context_);
    context_->user_data = this;
    context_->line_field_mask = VANTREL_FIELD_TICKS | VANTREL_FIELD_DATE_TIME;
    context_->context_type = 0;
    context_->level_mask = 0;
    // runtime_configure is never called on this context, so writer_mask is not read again; the
    // file writer added below is the only one.
    context_->writer_mask = VANTREL_WRITER_FILE;
    context_->output.max_size = kDefaultMaxSize;
    context_->output.console_style = 1;
    context_->mutex = vantrel_helper_create_mutex();
    context_->enter = vantrel_enter;
    context_->leave = vantrel_leave;
    context_->get_time = vantrel_get_time;
    context_->ticks = vantrel_ticks;
    context_->thread_id = vantrel_thread_id;
    context_->writer_count = 0;
    vantrel_add_writer(context_, vantrel_file_writer);
}

void* FileJournal::ioctlGetFileName(void* userData, void* param) {
    *static_cast<std::string*>(param) = static_cast<FileJournal*>(userData)->context_->output.file_name;
    return nullptr;
}

void* FileJournal::ioctlSetFileName(void* userData, void* param) {
    copyName(static_cast<FileJournal*>(userData)->context_, *static_cast<const std::string*>(param));
    return nullptr;
}

void* FileJournal::ioctlGetMaxSize(void* userData, void*) {
    // The 32-bit size is widened through uintptr_t into the returned pointer, and maxJournalSize
    // reverses the same casts.
    return reinterpret_cast<void*>(
        static_cast<uintptr_t>(static_cast<FileJournal*>(userData)->context_->output.max_size));
}

void* FileJournal::ioctlSetMaxSize(void* userData, void* param) {
    static_cast<FileJournal*>(userData)->context_->output.max_size =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(param));
    return nullptr;
}

std::string FileJournal::fileName() const {
    std::string name;
    vantrel_ioctl(context_, ioctlGetFileName, &name);
    return name;
}

void FileJournal::setFileName(const std::string& fileName) {
    // The const_cast only fits the void* parameter: ioctlSetFileName reads the string and does not
    // change it.
    vantrel_ioctl(context_, ioctlSetFileName, const_cast<std::string*>(&fileName));
}

unsigned FileJournal::maxJournalSize() const {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(vantrel_ioctl(context_, ioctlGetMaxSize, nullptr)));
}

void FileJournal::setMaxJournalSize(unsigned size) {
    vantrel_ioctl(context_, ioctlSetMaxSize, reinterpret_cast<void*>(static_cast<uintptr_t>(size)));
}

void FileJournal::write(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    vantrel_print(context_, VANTREL_LEVEL_INFO, nullptr, nullptr, format, args);
    va_end(args);
}

void FileJournal::write(const char* format, va_list args) const {
    vantrel_print(context_, VANTREL_LEVEL_INFO, nullptr, nullptr, format, args);
}

void FileJournal::writeLine(const std::string& text) const {
    // Passing the text as the "%s" argument keeps any '%' in it literal.
    vantrel_printf(context_, VANTREL_LEVEL_INFO, nullptr, nullptr, "%s", text.c_str());
}

}  // namespace zu
