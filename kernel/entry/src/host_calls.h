#pragma once
// Host calls the processes make through the terminal table. An unset entry
// gives the neutral result of each call; none of them throws for a missing
// entry or an odd answer.
#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include <kernel_core/tag.h>

namespace entry {

class HostCalls {
public:
    typedef std::vector<std::uint8_t> Bytes;

    static constexpr std::size_t kSelectAidRecordSize = 917;
    static constexpr int kMaxCandidates = 11;

    // The host's answer to an online request, parsed for the interface;
    // null without an online-request entry.
    static Tag* Authorization(Tag* outcome, bool contact);
    static Tag* Advice(Tag* tag);
    static Tag* Reversal(Tag* tag);
    static Tag* Referral(Tag* tag);
    static Tag* Batch(Tag* tag);
    // The data exchange answer for a DEK signal (empty without a dek entry).
    static Bytes Dek(Tag* dek);
    // Runs the data exchange of a DEK signal and hands the kernel what it
    // gets: one DET per data object of the answer (an empty DET for an
    // answer without any), or TIMEOUT for no answer or one that does not read.
    static void DataExchange(Tag* dek, const std::function<void(Tag*)>& toKernel);
    // DF7C: [00] + PIN block, [01] or [02].
    static Tag* GetOnlinePin(Tag* pan, const Bytes& parameter);
    // DF7C: the entry's result byte followed by its answer, or [02].
    static Tag* GetOfflinePin(Tag* kind, const Bytes& parameter);
    // DF7E: the chosen language (two letters), possibly empty.
    static Tag* GetLanguage(Tag* preference);
    // The cardholder's choice from the candidate list, or 0.
    static int SelectAID(int mode, const std::list<Tag*>& candidates);
    // The 917-byte candidate list record handed to the host.
    static Bytes MakeSelectAidRecord(int mode, const std::list<Tag*>& candidates);
};

}  // namespace entry
