// Compiled by GCC on its own in a test: a build made with GCC prints
// nothing for the debug lines' arguments, whatever their kind.
#include <kernel_core/logging.h>

#include <string>

enum class Colour : unsigned char { Red };

void logEveryKind(Colour colour, bool flag, char letter, short small, long long big, unsigned long long huge,
                  double real, long double wide, const char* text, const std::string& name, const void* where) {
    LX2_DEBUG("%d %d %c %d %lld %llu %f %Lf %s %s %p", colour, flag, letter, small, big, huge, real, wide, text, name,
              where);
    LX2_DEBUG("nothing");
}
