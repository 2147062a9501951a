// The locale file loader on untrusted file contents: a result code in range,
// never a crash, and texts only on success.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zu/i18n/registry_file.h"

namespace {

const std::string& scratchPath() {
    static const std::string path = [] {
        char templ[] = "/tmp/fuzz_i18n_XXXXXX";
        const int fd = mkstemp(templ);
        if (fd < 0) std::abort();
        close(fd);
        return std::string(templ);
    }();
    return path;
}

struct Cleanup {
    ~Cleanup() { std::remove(scratchPath().c_str()); }
} cleanup;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = scratchPath();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
    zu_locale::TextMap texts;
    const int result = zu_locale::RegistryFile(path).process(texts);
    if (result != 0 && result != 1 && result != 3) std::abort();
    if ((result == 1) != !texts.empty() && result != 3) std::abort();
    return 0;
}
