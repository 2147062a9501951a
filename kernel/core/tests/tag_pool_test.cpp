// The tag pool under several threads: creation everywhere at once, and an
// emptying that races creation; and the reuse of emptied slots. Built with
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel_core/tag.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;

std::string N(const char* hex) {
    const Bytes b = Tag::StringToHex(std::string(hex));
    return std::string(b.begin(), b.end());
}
Bytes H(const char* hex) { return Tag::StringToHex(std::string(hex)); }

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

// The pool keeps its memory for the next transaction: a tag made where an
// emptied one was starts as new, whatever the old one held. Blocks are kept
// and reused as in production only in the build without AddressSanitizer:
// this binary runs under ThreadSanitizer too.
TEST(TagPool, TagsAfterAnEmptyingStartAfresh) {
    TagInfoMap::InitializeKnownTags();
    TagInfoMap::SelectKernel(2);
    Tag::clearPool();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::size_t pooledBefore = Tag::PoolSize();
        Tag* record = Tag::Create(N("70"), H("5A0854133300896010 11 9F0206000000001000 8C039F0206"));
        ASSERT_NE(record, nullptr);
        record->Find(N("5A"))->Add(N("9F02"), H("01"));
        record->Find(N("5A"))->order = 7;
        Tag* big = Tag::CreateWithZeroes(N("DF8129"), 300 + round);
        EXPECT_EQ(Tag::PoolSize(), pooledBefore + 6);
        Tag::clearPool();
        EXPECT_EQ(Tag::PoolSize(), 0u);

        Tag* made[6];
        const char* names[6] = {"9F02", "70", "5A", "8C", "DF8129", "9F37"};
        for (int i = 0; i < 6; ++i) made[i] = Tag::Create(N(names[i]));
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_EQ(made[i]->GetName(), N(names[i]));
            EXPECT_TRUE(made[i]->value.empty());
            EXPECT_TRUE(made[i]->children.empty());
            EXPECT_EQ(made[i]->order, 0);
            EXPECT_TRUE(made[i]->IsPooled());
            ASSERT_TRUE(made[i]->IsKnown());
            EXPECT_EQ(made[i]->info, TagInfoMap::GetTagInfo(N(names[i])).get());
        }
        made[2]->value = H("12");
        EXPECT_EQ(made[1]->Add(made[2])->GetTLV(), H("5A0112"));
        EXPECT_EQ(made[1]->GetTLV(), H("70035A0112"));
        (void)big;
        Tag::clearPool();
    }
}

}  // namespace
