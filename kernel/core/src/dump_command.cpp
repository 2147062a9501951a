#include "kernel_core/level1_process.h"
#include "kernel_core/logging.h"

void lx2_dump_command(const char* label, const ByteVector& command) {
    if (!SpdDebugEnabled) return;
    const bool verify = command.size() >= 2 && command[1] == 0x20;
    if (lx2_trace_enabled() && !verify) {
        lx2_debug_print_hex(label, command.data(), unsigned(command.size()));
        return;
    }
    // Header and length only: the body may hold card or PIN data.
    const std::size_t shown = command.size() < 5 ? command.size() : 5;
    lx2_debug_print_hex(label, command.data(), unsigned(shown));
    lx2_debug_print_helper("command length = %d\n", int(command.size()));
}
