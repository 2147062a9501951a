// The C time library's digit-text parsers on untrusted text: they read
// nothing past the terminator and give either a moment of the window or the
// refusal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "zu/utilkit/time_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64) return 0;
    // An exact-size, terminated copy so the sanitizer sees any read past it.
    auto text = std::make_unique<char[]>(size + 1);
    if (size) std::memcpy(text.get(), data, size);
    text[size] = '\0';
    // The window ends at 2069-12-31 23:59:59.
    const unsigned last = 3155759999u;
    for (unsigned t : {Str2Utime(text.get()), TranStr2Utime(text.get()), Date2UTime(text.get())}) {
        if (t == UTIME_INVALID) continue;
        if (t > last) std::abort();
        TimeImpl r;
        UTime2TimeImpl(t, &r, 0);
        if (!CheckTimeImpl(&r, 0) || TimeImpl2UTime(&r, 0) != t) std::abort();
    }
    // Swapping twice gives the text back, and nothing past its terminator moves.
    const std::string before(text.get());
    SwapDate(text.get());
    if (before.size() >= 6 && (text[0] != before[4] || text[1] != before[5] || text[4] != before[0] ||
                               text[5] != before[1]))
        std::abort();
    SwapDate(text.get());
    if (before != text.get()) std::abort();
    return 0;
}
