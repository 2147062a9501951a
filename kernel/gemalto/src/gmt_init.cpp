// The first half of every transaction: the dynamic terminal parameters from
// the activation, the start checks, the database initialisation, the path
// choice, GET PROCESSING OPTIONS and record reading with the data collected
// for offline data authentication.
#include <algorithm>

#include "kernel_common/afl.h"
#include "kernel_common/card_response.h"
#include "kernel_common/command_data.h"
#include "kernel_core/apdu.h"
#include "kernel_gemalto/gemalto.h"

#include "gmt_internal.h"

using namespace gmt_detail;

// Builds the BF76 set of terminal parameters for one transaction, which
// state_init_transaction_gemalto keeps as m_mdtp. Objects come from a clone of the activation's
// BF36, taking only known, allowed and well-formed children. Then it adds the local date and time,
// DF810A from the selected combination, 5F2A and 9F1A from the database when the terminal gave
// none, the FCI from BF35, and a fresh 9F37.
Tag* Gemalto::gmt_makeDynamicTerminalParameters(Tag* act) {
    LX2_DEBUG("MDTP\n");
    Tag* bf76 = Tag::Create(name::kBF76, true);
    if (Tag* terminal = act->Find(name::kBF36)) {
        Tag* copy = Tag::Clone(terminal);
        // The loop walks a clone, so the activation's own BF36 children are never moved into bf76.
        for (auto& kv : copy->children) {
            Tag* child = kv.second;
            if (child->IsKnown() && child->IncludeACT() && child->FormatIsValid()) {
                bf76->Add(child);
            } else {
                LX2_DEBUG("unknown tag\n");
            }
        }
    }
    putLocalDateTime(bf76, localClock);
    // selectedCombination is a pointer to a pointer. When either level is null, or the combination
    // has no FF0F/DF14, no DF810A is added. The start checks that require DF810A then set an error
    // reaction.
    Tag* combination = selectedCombination != nullptr ? *selectedCombination : nullptr;
    Tag* ff0f = combination != nullptr ? combination->Find(name::kFF0F) : nullptr;
    if (Tag* indicators = ff0f != nullptr ? ff0f->Find(name::kDF14) : nullptr) {
        // The first byte of DF14 is remapped bit by bit into the qualifier byte. For example, b =
        // 0x05 sets 0x80 (from 0x01) and 0x40 (from 0x04), giving q = 0xC0. b = 0x12 gives 0x40 |
        // 0x08 = 0x48.
        const std::uint8_t b = byteOf(indicators, 0);
        std::uint8_t q = 0;
        if (b & 0x01) q |= 0x80;
        if (b & (0x04 | 0x10)) q |= 0x40;
        if (b & 0x08) q |= 0x20;
        if (b & 0x02) q |= 0x08;
        LX2_DEBUG("MDTP-0 %02X\n", q);
        bf76->Add(Tag::Create(name::kDF810A, Bytes{q}));
    }
    // Database values for 5F2A and 9F1A are only fallbacks. A value the terminal gave in BF36 is
    // kept.
    if (!bf76->IsPresent(name::k5F2A)) {
        LX2_DEBUG("MDTP-0-1\n");
        if (Tag* t = find(database, 0x5F2A)) {
            LX2_DEBUG("MDTP-0-2\n");
            bf76->Add(Tag::Clone(t));
        }
    }
    if (!bf76->IsPresent(name::k9F1A)) {
        LX2_DEBUG("MDTP-0-3\n");
        if (Tag* t = find(database, 0x9F1A)) {
            LX2_DEBUG("MDTP-0-4\n");
            bf76->Add(Tag::Clone(t));
        }
    }
    if (Tag* fci = act->Find(name::kBF35)) {
        LX2_DEBUG("MDTP-1\n");
        Tag* target = bf76;
        // Any 6F taken from BF36 is dropped, so the only 6F left is the one built from BF35 below.
        bf76->Remove(name::k6F);
        // The FCI is parsed from a clone, so fci stays whole for GetTLV on the next line.
        // parseAndStoreFci adds the FCI objects it accepts straight into bf76.
        if (parseAndStoreFci(Tag::Clone(fci), target) != 0) {
            LX2_DEBUG("MDTP-2\n");
            const Bytes encoded = fci->GetTLV();
            Tag* fci6F = Tag::Create(name::k6F, encoded);
            // When the FCI cannot be stored, an empty 6F is added instead.
            // state_init_transaction_gemalto treats an empty 6F as an error for the chosen path.
            bf76->Add(fci6F != nullptr ? fci6F : Tag::Create(name::k6F));
        } else {
            LX2_DEBUG("MDTP-3\n");
            bf76->Add(Tag::Create(name::k6F));
        }
    }
    // Any 9F37 from the terminal is replaced by one drawn here. If services or its random function
    // is null, un is empty and no 9F37 is added.
    bf76->Remove(name::k9F37);
    const Bytes un = services != nullptr && services->random != nullptr ? services->random(4) : Bytes{};
    // A short or long answer leaves no unpredictable number: the checks then
    // end the transaction rather than send a weak one.
    if (un.size() == 4) bf76->Add(Tag::Create(name::k9F37, un));
    LX2_DEBUG("MDTP-4\n");
    bf76->DumpTags();
    if (terminalParametersHook) terminalParametersHook(bf76);
    return bf76;
}

// Returns 1 when storeFci accepts the FCI and 0 otherwise. The objects it takes are added to
// target through rule.store. The A5/BF0C lookup at the end only logs.
int Gemalto::parseAndStoreFci(Tag* fci, Tag*& target) {
    FciRule rule = emvFciRule(target);
    // Only the FCI's own children say why one is passed over, a template or
    // an empty one by its name; only the DF name is reported taken.
    rule.judgeAt = [](Tag* child, int level) {
        // At the FCI's top level, templates and objects with no value are passed over. Deeper
        // objects, and the remaining top-level ones, are judged by emvFciJudge.
        if (level == 0 && (child->IsConstructed() || child->value.empty())) {
            LX2_DEBUG("tag bypassed 2 %s\n", tagText(child->GetName()));
            return Verdict::Skip;
        }
        return emvFciJudge(child, level == 0);
    };
    Tag* into = target;
    rule.store = [into](Tag* t) {
        const bool dfName = t->GetName() == name::k84;
        into->Add(t);
        if (dfName) LX2_DEBUG("tag accepted \n");
    };
    rule.labels.taken = nullptr;
    rule.labels.accepted = nullptr;
    if (!storeFci(fci, rule)) return 0;
    Tag* a5 = fci->Find(name::kA5);
    if (a5 != nullptr && a5->Find(name::kBF0C) != nullptr) LX2_DEBUG("TRUE\n");
    return 1;
}

// Checks that the terminal parameters hold what the chosen path needs and records the result in
// m_errorReaction: 0 to go on, 1 or 2 to end. Then it either stops after gmt_k26, sends ECHO, or
// goes on through phase1 or gmt_k25.
void Gemalto::state_init_transaction_gemalto(Tag* act) {
    LX2_DEBUG("K2.3\n");
    m_mdtp = gmt_makeDynamicTerminalParameters(act);
    m_errorReaction = 0;
    m_resumeFromEcho = 0;
    Tag* p = m_mdtp;
    // byteOf gives 0 when 9C is missing. This branch reads type only after checking that 9C is
    // present.
    const std::uint8_t type = byteOf(p->Find(name::k9C), 0);
    const std::uint8_t features = byteAt(database, 0xDF8110, 0);
    std::uint8_t path = 1;
    // With 8A present the path is 2 whatever the checks find. A missing 9F37, 9F02 or 5F2A gives
    // reaction 2 rather than 1.
    if (p->IsPresent(name::k8A)) {
        LX2_DEBUG("K2.3-1\n");
        if (!allPresent(p, {0x9F37, 0x9F02, 0x5F2A})) {
            LX2_DEBUG("K2.3-2\n");
            m_errorReaction = 2;
        }
        path = 2;
    } else {
        LX2_DEBUG("K2.3-3\n");
        if (!p->IsPresent(name::k9C)) {
            m_errorReaction = 1;
            LX2_DEBUG("K2.3-4\n");
        } else {
            LX2_DEBUG("K2.3-5\n");
            const std::uint8_t oatType = byteAt(database, 0xDF810B, 0);
            // Retrieval and update depend on a feature bit of DF8110 plus a fixed 9C value.
            // Offline authentication instead needs 9C to equal a nonzero DF810B. When more than
            // one holds, retrieval wins, then update.
            const bool retrieval = (features & 0x80) && type == 0x78;
            const bool update = (features & 0x40) && type == 0x79;
            const bool offlineAuthentication = (features & 0x10) && oatType != 0 && oatType == type;
            if (!retrieval) LX2_DEBUG("K2.3-8\n");
            if (!retrieval && !update) LX2_DEBUG("K2.3-10\n");
            if (retrieval) {
                LX2_DEBUG("K2.3-6\n");
                if (!allPresent(p, {0x6F, 0xBF71, 0xDF810A})) {
                    LX2_DEBUG("K2.3-7\n");
                    m_errorReaction = 1;
                }
            } else if (update) {
                if (!allPresent(p, {0x6F, 0xBF70, 0xDF810A})) {
                    LX2_DEBUG("K2.3-9\n");
                    m_errorReaction = 1;
                }
            } else if (offlineAuthentication) {
                LX2_DEBUG("K2.3-11\n");
                // In the offline authentication case, the required objects are checked only when
                // bit 0x40 of byte 3 of DF8102 is set. Otherwise no check here sets an error.
                if (bitSet(database, 0xDF8102, 3, 0x40)) {
                    LX2_DEBUG("K2.3-12\n");
                    if (!allPresent(p, {0x6F, 0xDF810A, 0x9F37})) {
                        LX2_DEBUG("K2.3-13\n");
                        m_errorReaction = 1;
                    }
                }
            } else {
                LX2_DEBUG("K2.3-14\n");
                // The payment case, which is reached when no feature matches, needs the most
                // objects: the FCI, DF810A and the full set of transaction data.
                if (!allPresent(p, {0x6F, 0xDF810A, 0x9F02, 0x5F2A, 0x9A, 0x9F1A, 0x9F37})) {
                    LX2_DEBUG("K2.3-15\n");
                    m_errorReaction = 1;
                }
            }
        }
    }
    // No unpredictable number from the host: nothing is sent to the card.
    if (!p->IsPresent(name::k9F37)) m_errorReaction = 2;
    // When gmt_k26 reports non-zero, the method returns before any database write below.
    if (gmt_k26() != 0) {
        LX2_DEBUG("K2.3-16\n");
        return;
    }
    LX2_DEBUG("K2.4\n");
    // The feature bits set up 9F74 and 9F71 in the database before the card is addressed.
    if (features & 0x40) {
        LX2_DEBUG("K2.4-1\n");
        put(database, 0x9F74, Bytes{0x00, 0x00});
    }
    if (features & 0x80) {
        LX2_DEBUG("K2.4-2\n");
        put(database, 0x9F71, Bytes{});
    }
    if (Tag* fci = p->Find(name::k6F)) {
        LX2_DEBUG("K2.4-3\n");
        if (fci->children.empty()) {
            LX2_DEBUG("K2.4-4\n");
            // path is 2 after an 8A check and 1 otherwise, so an empty FCI ends the transaction
            // with that path's reaction.
            m_errorReaction = path;
            gmt_k25();
            return;
        }
        LX2_DEBUG("K2.4-5\n");
        // Recovery by ECHO is asked of an interrupted card only when enabled.
        Tag* dbFci = database->FindTag(name::k6F);
        const std::uint8_t recovery = byteAt(database, 0xDF8104, 0);
        // ECHO is sent only when all of these hold. Recovery is enabled, the parameters carry 9F75
        // and DF8105 = 1, their FCI equals the one in the database, and their DF8104 is nonzero.
        // Also, either update is off or DF810B differs from the transaction type.
        if (m_echoEnabled != 0 && p->IsPresent(std::string("\x9F\x75", 2)) &&
            byteOf(p->Find(std::string("\xDF\x81\x05", 3)), 0) == 1 && fci->Equals(dbFci) &&
            byteOf(p->Find(std::string("\xDF\x81\x04", 3)), 0) != 0 &&
            (!(features & 0x40) || byteAt(database, 0xDF810B, 0, 0xFF) != type)) {
            LX2_DEBUG("K2.4-6\n");
            Tag* data = nullptr;
            // With 8A, recovery 2 sends 91. Without 8A, recovery 1 sends 9F37. Any other pairing,
            // or a missing object, falls through to phase1 without ECHO.
            if (p->IsPresent(name::k8A) && recovery == 2) data = p->Find(name::k91);
            if (!p->IsPresent(name::k8A) && recovery == 1) data = p->Find(name::k9F37);
            if (data != nullptr) {
                sendCommand(WAIT_ECHO, Apdu::MakeEcho(recovery, data->value));
                return;
            }
        }
        state_init_transaction_gemalto_phase1();
        return;
    }
    LX2_DEBUG("K2.4-7\n");
    // Without an FCI, the parameters must carry at least one of 91, 71 or 72, and bit 0x10 of byte
    // 2 of DF8102 must be set. Otherwise the path's error reaction is set.
    if (!(p->IsPresent(name::k91) || p->IsPresent(name::k71) || p->IsPresent(name::k72)) ||
        !bitSet(database, 0xDF8102, 2, 0x10)) {
        LX2_DEBUG("K2.4-8\n");
        m_errorReaction = path;
    }
    gmt_k25();
}

// Signals other than L1RSP, STOP or a card answer are ignored, leaving the kernel waiting in this
// state.
void Gemalto::state_gmt_echo(Tag* signal) {
    if (signal->TagOf(tagname::L1RSP)) return gmt_commErrorPaymentNotCompeted();
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    if (!signal->TagOf(tagname::RA)) return;
    if (Apdu::GetSW12(signal->value) == 0x9000) {
        LX2_DEBUG("K2.4-7\n");
        m_echoResponse = signal;
    } else {
        LX2_DEBUG("K2.4-6\n");
        // A non-9000 answer takes its error reaction from DF8104 in the database, which gmt_k25
        // then acts on.
        m_errorReaction = byteAt(database, 0xDF8104, 0);
    }
    m_resumeFromEcho = 0;
    state_init_transaction_gemalto_phase1();
}

void Gemalto::state_init_transaction_gemalto_phase1() {
    // Called before any transaction gave the terminal's parameters: the
    // next step ends it.
    if (m_mdtp == nullptr) return gmt_k25();
    // Initial database values are written only when the database has no 8A and the kernel is not
    // resuming after ECHO.
    if (find(database, 0x8A) == nullptr && m_resumeFromEcho == 0) {
        LX2_DEBUG("K2.4-9\n");
        const std::uint8_t qualifiers = byteOf(m_mdtp->Find(name::kDF810A), 0);
        // Five bytes, of which byte 3 stays 0. Byte 1 takes the high nibble of the qualifiers plus
        // 0x04 from DF8102. For example, qualifiers 0xC3 with that bit set gives 0xC4.
        Bytes c7(5, 0x00);
        c7[0] = byteAt(database, 0xDF8102, 0);
        c7[1] = std::uint8_t((qualifiers & 0xF0) | (bitSet(database, 0xDF8102, 3, 0x01) ? 0x04 : 0x00));
        c7[2] = byteAt(database, 0xDF8102, 2) & 0xE0;
        c7[4] = byteAt(database, 0xDF8102, 4) & 0xF9;
        put(database, 0xC7, c7);
        put(database, 0xDF8107, Bytes{0x00});
        LX2_DEBUG_HEX("ttpi:", c7.data(), unsigned(c7.size()));
        // Copies: the database overwrites in place an object it already holds,
        // and a second script template must not overwrite the first.
        for (auto& kv : m_mdtp->children) database->SetTag(Tag::Clone(kv.second));
        // The TVR starts each transaction as 80 00 00 00 00.
        put(database, 0x95, Bytes{0x80, 0x00, 0x00, 0x00, 0x00});
        put(database, 0xDF8104, Bytes{0x00});
        if (present(database, 0x9F75) && (c7[2] & 0x20)) {
            LX2_DEBUG("K2.4-10\n");
            put(database, 0xDF8105, Bytes{0x01});
        } else {
            LX2_DEBUG("K2.4-11\n");
            put(database, 0xDF8105, Bytes{0x00});
        }
        // Qualifier bit 0x40 is carried into bit 0x80 of the TVR's fourth byte.
        if (qualifiers & 0x40) {
            LX2_DEBUG("K2.4-12\n");
            setBits(database, 0x95, TVR4, 0x80);
        }
    }
    gmt_k25();
}

// Acts on m_errorReaction and on the path. Any reaction goes to gmt_k26. With 8A it goes to online
// response processing. Otherwise it goes to card action analysis after ECHO, or to retrieval,
// update or application processing according to DF8110.
void Gemalto::gmt_k25() {
    LX2_DEBUG("K2.5\n");
    // No terminal parameters: no transaction to go on with.
    if (m_mdtp == nullptr && m_errorReaction == 0) m_errorReaction = 1;
    if (m_errorReaction != 0) {
        LX2_DEBUG("K2.5-13\n");
        gmt_k26();
        return;
    }
    Tag* p = m_mdtp;
    if (p->IsPresent(name::k8A)) {
        LX2_DEBUG("K2.5-1\n");
        // Online response processing needs bit 0x80 or 0x10 of byte 2 of DF8102. Without either,
        // the path ends with reaction 2.
        if (bitSet(database, 0xDF8102, 2, 0x80) || bitSet(database, 0xDF8102, 2, 0x10)) {
            LX2_DEBUG("K2.5-3\n");
            // DF8104 is set only while DF8106 is 0: 00 when the parameters' FCI equals the
            // database's, and 03 when it differs or the database has none.
            if (p->IsPresent(name::k6F) && byteAt(database, 0xDF8106, 0) == 0) {
                LX2_DEBUG("K2.5-4\n");
                Tag* dbFci = database->FindTag(name::k6F);
                if (dbFci != nullptr && p->Find(name::k6F)->Equals(dbFci)) {
                    LX2_DEBUG("K2.5-6\n");
                    put(database, 0xDF8104, Bytes{0x00});
                } else {
                    LX2_DEBUG("K2.5-5\n");
                    put(database, 0xDF8104, Bytes{0x03});
                }
            }
            gmt_onlineResponseProcessing();
        } else {
            LX2_DEBUG("K2.5-2\n");
            m_errorReaction = 2;
            LX2_DEBUG("K2.5-13\n");
            gmt_k26();
        }
        return;
    }
    LX2_DEBUG("K2.5-7\n");
    // Taking the result from an ECHO answer needs one: without it the flag
    // would send a GENERATE AC with no card data read.
    if (byteAt(database, 0xDF8106, 0) == 1 && m_echoResponse != nullptr) {
        gmt_cardActionAnalysis();
        return;
    }
    LX2_DEBUG("K2.5-8\n");
    const std::uint8_t features = byteAt(database, 0xDF8110, 0);
    // The transaction data are copied into the database except in an offline authentication
    // transaction. A missing DF810B reads 0xFF, so it does not match a missing 9C, which reads 0.
    if (!(features & 0x10) || byteAt(database, 0x9C, 0) != byteAt(database, 0xDF810B, 0, 0xFF)) {
        LX2_DEBUG("K2.5-9\n");
        for (const std::string* n : {&name::k9F02, &name::k5F2A, &name::k9F1A, &name::k9A, &name::k9C, &name::k9F37}) {
            if (Tag* t = p->Find(*n)) database->SetTag(t);
        }
    }
    // Retrieval (0x80) takes precedence over update (0x40). Only when neither bit is set does GET
    // PROCESSING OPTIONS follow.
    if (features & 0x80) {
        LX2_DEBUG("K2.5-10\n");
        gmt_retrievalDataElementsEprom();
    } else if (features & 0x40) {
        LX2_DEBUG("K2.5-11\n");
        gmt_updateDataElementsEprom();
    } else {
        LX2_DEBUG("K2.5-12\n");
        gmt_initiateApplicationProcessing();
    }
}

void Gemalto::gmt_initiateApplicationProcessing() {
    LX2_DEBUG("9.2.6\n");
    Bytes data;
    if (Tag* pdol = find(database, 0x9F38)) {
        LX2_DEBUG("Parse PDOL\n");
        const std::list<Tag*> entries = Tag::ParseDOL(pdol->value);
        LX2_DEBUG("pdol is ok\n");
        data = makeDOLData(entries, false);
    }
    // The PDOL data are kept for gmt_cda, which hashes them with the CDOL1 data and the GENERATE
    // AC answer. Without a PDOL they are empty.
    m_pdolData = data;
    LX2_DEBUG("9.2.6-1\n");
    sendCommand(WAIT_GPO, Apdu::MakeGetProcessingOptions(commandTemplate(data)));
}

void Gemalto::state_gmt_gpo(Tag* signal) {
    LX2_DEBUG("state_gmt_gpo\n");
    if (signal->TagOf(tagname::L1RSP)) return gmt_commErrorPaymentNotCompeted();
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    if (!signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("K6.4-1\n");
    if (Apdu::GetSW12(signal->value) != 0x9000) {
        LX2_DEBUG("K6.4-2\n");
        return gmt_transactionCompletedOnError();
    }
    std::list<Tag*> accepted, all;
    // Objects are stored only from an answer that parses in template 77. A failed parse stores
    // nothing and ends on error.
    const bool parsed = gmt_parseCardResponse(signal->value, accepted, all, name::k77) == 1;
    if (parsed) database->storeTags(accepted);
    // The AFL is read four bytes at a time: any other length is a card error.
    const Tag* afl = find(database, 0x94);
    // An AFL of 8 bytes gives two entries. One of 6 bytes, or an empty one, ends the transaction,
    // as does a missing 82.
    if (!parsed || !present(database, 0x82) || afl == nullptr || afl->value.empty() || afl->value.size() % 4 != 0) {
        LX2_DEBUG("K6.4-3\n");
        return gmt_transactionCompletedOnError();
    }
    Tag* c5 = find(database, 0xC5);
    const std::uint8_t cardByte = byteOf(c5, 0);
    LX2_DEBUG("K6.4-4\n");
    // The C5 checks run in order and the first match ends the transaction. Bit 0x20 comes first,
    // then a low three-bit field of 4. Last come both top bits clear with byte 3 of DF8102
    // nonzero, where a missing object reads 0xFF and counts as nonzero.
    if (c5 != nullptr && (cardByte & 0x20)) return gmt_finTransactionCompletedTryAnotherInterface();
    LX2_DEBUG("K6.4-5\n");
    if (c5 != nullptr && (cardByte & 0x07) == 0x04) return gmt_finTransactionCompletedOnDeviceCvmRequested();
    LX2_DEBUG("K6.4-6\n");
    if (c5 != nullptr && (cardByte & 0xC0) == 0 && byteAt(database, 0xDF8102, 3, 0xFF) != 0x00)
        return gmt_finTransactionCompletedDeclinedAAC(0);
    LX2_DEBUG("K6.4-7\n");
    if (bitSet(database, 0xDF8110, 0, 0x40)) gmt_updateDataElementsEprom2();
    else gmt_readApplicationData();
}

void Gemalto::gmt_readApplicationData() {
    LX2_DEBUG("9.2.8\n");
    if (!present(database, 0x82)) {
        LX2_DEBUG("K8.4-0\n");
        return gmt_transactionCompletedOnError();
    }
    Tag* afl = find(database, 0x94);
    // Unlike the check after GET PROCESSING OPTIONS, a malformed or missing AFL here ends reading
    // without error and goes straight to the read-completed checks.
    if (afl == nullptr || !AflWalk::wellFormed(afl->value)) {
        LX2_DEBUG("K8.4-3\n");
        return gmt_readCompleted();
    }
    // The AFL is copied into a work list that AflWalk consumes entry by entry across the READ
    // RECORD answers. The AFL in the database is left unchanged.
    lists[AFL_WORK] = afl->value;
    LX2_DEBUG_HEX("AAFL: ", lists[AFL_WORK].data(), unsigned(lists[AFL_WORK].size()));
    AflWalk walk(lists[AFL_WORK]);
    if (!walk.headValid()) {
        LX2_DEBUG("K8.4-1\n");
        return gmt_transactionCompletedOnError();
    }
    if (!walk.headOdaCountFits()) {
        LX2_DEBUG("K8.4-2\n");
        return gmt_transactionCompletedOnError();
    }
    LX2_DEBUG("SFI = %d, REC = %d\n", walk.sfi(), walk.record());
    sendCommand(WAIT_READ_RECORD, Apdu::MakeReadRecord(walk.record(), walk.sfi()));
}

void Gemalto::state_gmt_rad(Tag* signal) {
    if (signal->TagOf(tagname::L1RSP)) return gmt_commErrorPaymentNotCompeted();
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    if (!signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("K8.4-4\n");
    const Bytes& r = signal->value;
    if (Apdu::GetSW12(r) != 0x9000) {
        LX2_DEBUG("K8.4-5\n");
        return gmt_transactionCompletedOnError();
    }
    AflWalk walk(lists[AFL_WORK]);
    if (walk.empty()) return gmt_transactionCompletedOnError();
    LX2_DEBUG("K8.4-6\n");
    // The head's ODA count and SFI are taken before advance, because advance may drop the entry
    // this answer belongs to.
    const bool forOda = walk.headCountsForOda();
    LX2_DEBUG("K8.4-7\n");
    const int sfi = walk.sfi();
    // The next record of this entry, or the next entry that can be read:
    // one that counts more records for authentication than it names is
    // passed over, any other fault ends the transaction.
    const std::size_t before = lists[AFL_WORK].size();
    walk.advance();
    // An unchanged length means the head entry stays. Only a new head, after an entry was used up,
    // goes through the checks in the loop.
    if (lists[AFL_WORK].size() != before) {
        while (!walk.empty()) {
            if (!walk.headOdaCountFits()) {
                walk.dropHead();
                continue;
            }
            if (walk.headValid()) break;
            LX2_DEBUG("K8.4-8\n");
            return gmt_transactionCompletedOnError();
        }
    }
    LX2_DEBUG("K8.4-9\n");
    Tag* next = nullptr;
    if (!walk.empty()) {
        LX2_DEBUG("K8.4-10\n");
        // The next READ RECORD is built before this answer is parsed, but it is sent only after
        // the answer is stored and added to the ODA data.
        next = Apdu::MakeReadRecord(walk.record(), walk.sfi());
        LX2_DEBUG("K8.4-10 sfi = %d\n", sfi);
    }
    std::list<Tag*> accepted, all;
    const bool startsWith70 = r.size() > 2 && r[0] == 0x70;
    // Records from SFI 1 to 10 must be a 70 template of more than two bytes that parses, or the
    // transaction ends. Above 10, a bad record is only left out.
    if (sfi <= 10) {
        if (!startsWith70) LX2_DEBUG("K8.4-11\n");
        if (!startsWith70 || gmt_parseCardResponse(r, accepted, all, name::k70) != 1) {
            LX2_DEBUG("K8.4-13\n");
            return gmt_transactionCompletedOnError();
        }
        database->storeTags(accepted);
    } else {
        LX2_DEBUG("K8.4-12 SFL > 10 (%d)\n", sfi);
        // A record that does not parse stays out of the database whole.
        if (gmt_parseCardResponse(r, accepted, all, name::k70) == 1) database->storeTags(accepted);
    }
    LX2_DEBUG("K8.4-14\n");
    if (forOda) {
        LX2_DEBUG("K8.4-15\n");
        LX2_DEBUG(sfi <= 10 ? "K8.4-16\n" : "K8.4-19\n");
        const bool appended = appendOdaRecord(lists[ODA_DATA], sfi, r);
        if (sfi <= 10) {
            LX2_DEBUG(appended ? "K8.4-17\n" : "K8.4-18\n");
        } else {
            LX2_DEBUG(appended ? "K8.4-20\n" : "K8.4-21\n");
        }
    }
    if (next != nullptr) {
        LX2_DEBUG("K8.4-25\n");
        LX2_DEBUG("K8.4-26\n");
        return sendCommand(WAIT_READ_RECORD, next);
    }
    LX2_DEBUG("K8.4-22\n");
    Tag* list = find(database, 0x9F4A);
    // The AIP is added to the ODA data only when 9F4A is exactly the one byte 82.
    if (list != nullptr && list->value == Bytes{0x82}) {
        LX2_DEBUG("K8.4-23\n");
        Tag* aip = find(database, 0x82);
        if (aip != nullptr && appendAipForOda(lists[ODA_DATA], list->value, aip->value)) LX2_DEBUG("K8.4-24\n");
    }
    LX2_DEBUG("K8.4-25\n");
    gmt_readCompleted();
}

bool Gemalto::offlineAuthenticationTransaction() {
    // Each side falls back to a different default: a missing 9C reads 0xFF and a missing DF810B
    // reads 0x00. Two missing objects therefore never count as an offline authentication
    // transaction.
    return bitSet(database, 0xDF8110, 0, 0x10) && bitSet(database, 0xDF8102, 3, 0x40) &&
           byteAt(database, 0x9C, 0, 0xFF) == byteAt(database, 0xDF810B, 0, 0x00);
}

void Gemalto::gmt_readCompleted() {
    LX2_DEBUG("K8.6-1\n");
    if (offlineAuthenticationTransaction()) {
        LX2_DEBUG("K8.6-2\n");
        return gmt_offlineCamSelection();
    }
    LX2_DEBUG("K8.6-3\n");
    // Outside offline authentication, reading must leave 8C, 57 and every object listed in DF8108.
    // Any one missing ends on error.
    bool complete = present(database, 0x8C) && present(database, 0x57);
    if (Tag* mandatory = find(database, 0xDF8108)) {
        for (Tag* entry : Tag::ParseDOL(mandatory->value))
            if (!database->IsPresentTag(entry->GetName())) complete = false;
    }
    if (complete) gmt_offlineCamSelection();
    else gmt_transactionCompletedOnError();
}
