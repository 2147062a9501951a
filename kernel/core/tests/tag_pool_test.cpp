// The tag pool under several threads: creation everywhere at once, and an
// emptying that races creation. Built with ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel_core/tag.h"

namespace {

TEST(TagPool, ConcurrentCreationAndClearing) {
    TagInfoMap::InitializeKnownTags();
    TagInfoMap::SelectKernel(2);
    Tag::clearPool();
    const int live = tagcnt1;
    const int pooled = tagcnt2;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&go] {
            while (!go) std::this_thread::yield();
            for (int n = 0; n < kPerThread; ++n) {
                Tag* t = Tag::Create(std::string("\x9F\x02", 2), std::vector<std::uint8_t>(6, 0x01));
                (void)t->GetTLV();  // the tag stays valid until the next clearPool of this test's owner
            }
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(Tag::PoolSize(), std::size_t(kThreads * kPerThread));
    EXPECT_EQ(tagcnt2 - pooled, kThreads * kPerThread);
    Tag::clearPool();
    EXPECT_EQ(int(tagcnt1), live);
    EXPECT_EQ(int(tagcnt2), pooled);
}

TEST(TagPool, ClearingWhileOtherThreadsCreate) {
    Tag::clearPool();
    const int live = tagcnt1;
    std::atomic<bool> stop{false};
    std::vector<std::thread> makers;
    for (int i = 0; i < 3; ++i) {
        makers.emplace_back([&stop] {
            // Each maker only touches its tag right after creating it, as a
            // process thread does before handing it on.
            while (!stop) Tag::Create(std::string("\xDF\x77", 2), true);
        });
    }
    for (int i = 0; i < 200; ++i) Tag::clearPool();
    stop = true;
    for (auto& t : makers) t.join();
    Tag::clearPool();
    EXPECT_EQ(int(tagcnt1), live);
    EXPECT_EQ(Tag::PoolSize(), 0u);
}

}  // namespace
