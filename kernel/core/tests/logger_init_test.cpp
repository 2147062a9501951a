/*
 * Calls init twice in one process. The second call throws spdlog_ex yet leaves the first syslog
 * logger, the debug switch and the logger pointer as they were. After that, set_log_type(2) picks
 * the console logger.
 */
#include <gtest/gtest.h>

#include <spdlog/common.h>

#include "kernel_core/logging.h"

namespace {

TEST(KernelLoggingInit, SecondInitThrowsAndKeepsTheLoggers) {
    ASSERT_EQ(init_lx2_logger(1), 0);
    auto first = std::atomic_load(&syslog_logger);
    EXPECT_THROW(init_lx2_logger(2), spdlog::spdlog_ex);
    EXPECT_EQ(std::atomic_load(&syslog_logger), first);
    EXPECT_TRUE(SpdDebugEnabled);
    EXPECT_EQ(logger, &syslog_logger);
    // Any kind other than 0 switches to the console, not only 1.
    set_log_type(2);
    EXPECT_EQ(std::atomic_load(&syslog_logger), std::atomic_load(&console_logger));
}

}  // namespace
