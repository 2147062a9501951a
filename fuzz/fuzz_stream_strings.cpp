// Length-prefixed strings read back from untrusted bytes (a damaged file
// journal, a stored stream): every length is checked against what is left
// before anything is allocated, and a refusal is an IOException.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zu/utilkit/exception.h"
#include "zu/utilkit/io/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zu::utilkit::io::MemoryStream stream;
    if (size) stream.write(data, static_cast<unsigned>(size));
    stream.seek(0, zu::utilkit::io::Stream::Begin);
    std::size_t taken = 0;
    try {
        for (;;) {
            std::string text;
            stream.readString(text);
            taken += 4 + text.size();
            if (taken > size || text.size() > size) std::abort();
        }
    } catch (const IOException&) {
    }
    return 0;
}
