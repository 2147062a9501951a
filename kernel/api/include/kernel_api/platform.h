#pragma once
// Small platform services of the facade: a timer with elapsed-time
// reporting, a mutex, the system clock setter and the facade's logger.
#include <cstdint>
#include <memory>
#include <string>

#include "kernel_api_export.h"

namespace KernelApi {
namespace Platform {

class KERNEL_API_EXPORT platform {
public:
    platform();
    void init();
    void counter_reset();
    std::int64_t counter_get_in_us();
    std::int64_t counter_get_in_us() const;
    void reset_zu_time();
    // Adds the time since the last print to the card (CT) or terminal (TT)
    // accumulator; a text beginning with B is also written as one info line.
    void print_zu_time(const char* text, bool card);
    static void sleep(int ms);
    // "YYYYMMDDhhmmss" as local time; -8 when it cannot be converted or set.
    int set_system_datetime(const std::string& text);
    static void init_logger();

    // The clock setter (returns 0 on success); tests built with the
    // library's objects replace it. Not exported.
    KERNEL_API_NO_EXPORT static int (*setClock)(std::int64_t secondsSinceEpoch);

private:
    struct KERNEL_API_NO_EXPORT Record;
    std::shared_ptr<Record> d;
};

class KERNEL_API_EXPORT mutex {
public:
    mutex();
    void lock();
    void unlock();

private:
    struct KERNEL_API_NO_EXPORT Record;
    std::shared_ptr<Record> d;
};

}  // namespace Platform
}  // namespace KernelApi
