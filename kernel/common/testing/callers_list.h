// What an exported card-response parser does with the accepted list its
// caller hands in. A kernel that compares with it refuses an answer holding
// an object already on it and keeps the caller's objects; a kernel that
// empties it first parses as if it were empty. Run on a harness whose
// database holds neither 9F27 nor 9F36.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "kernel_core/tag.h"
#include "kernel_harness.h"

namespace kernel_test {

// The parser under test, given a whole template (its tag, length and
// value); it hands the kernel's function what that function takes.
typedef std::function<int(const Bytes& answerTemplate, std::list<Tag*>& accepted)> ListParser;

enum class CallersList { Compared, Emptied };

inline void expectCallersList(const ListParser& parse, CallersList rule) {
    struct Row {
        const char* what;
        const char* held;     // the caller's list: one object, or none
        const char* answer;
        int result;           // when compared
        const char* after;    // the list afterwards, when compared: its objects' TLVs (null: not looked at)
        const char* emptied;  // the list afterwards, when emptied first
    } rows[] = {
        {"an empty list", "", "7705 9F36020007", 1, "9F36020007", "9F36020007"},
        {"another object on the list", "9F270180", "7705 9F36020007", 1, "9F2701809F36020007", "9F36020007"},
        {"an object already on the list", "9F36020001", "7705 9F36020007", 0, "9F36020001", "9F36020007"},
        {"an object already on the list, after one taken", "9F36020001", "7709 9F270180 9F36020007", 0, nullptr,
         "9F2701809F36020007"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::list<Tag*> accepted;
        Tag* held = nullptr;
        const Bytes heldTlv = hex(row.held);
        if (!heldTlv.empty()) {
            // The one object's tag is two bytes and its length one.
            held = Tag::Create(std::string(heldTlv.begin(), heldTlv.begin() + 2),
                               Bytes(heldTlv.begin() + 3, heldTlv.end()), true);
            accepted.push_back(held);
        }
        const bool compared = rule == CallersList::Compared;
        EXPECT_EQ(parse(hex(row.answer), accepted), compared ? row.result : 1);
        Bytes after;
        for (Tag* t : accepted) {
            const Bytes tlv = t->GetTLV();
            after.insert(after.end(), tlv.begin(), tlv.end());
        }
        if (!compared) EXPECT_EQ(hexOf(after), row.emptied);
        else if (row.after != nullptr) EXPECT_EQ(hexOf(after), row.after);
        if (compared && held != nullptr) {
            ASSERT_FALSE(accepted.empty());
            EXPECT_EQ(accepted.front(), held) << "the caller's own object stays first";
        }
    }
}

}  // namespace kernel_test
