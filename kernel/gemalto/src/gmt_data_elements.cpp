// Data retrieval (GET DATA of the elements the terminal lists) and data
// element update (PUT DATA of the terminal's templates before and after GET
// PROCESSING OPTIONS), inside a payment or as transactions of their own.
#include <algorithm>
#include <vector>

#include "kernel_core/apdu.h"
#include "kernel_gemalto/gemalto.h"

#include "gmt_internal.h"

using namespace gmt_detail;

namespace {

void putUpdateResult(TagBase* db, std::uint8_t result, bool accepted) {
    Tag* t = db->Get(slot::T_9F74);
    if (t == nullptr || t->value.size() != 2) t = db->Set(slot::T_9F74, Bytes{0x00, 0x00});
    t->value[0] = result;
    if (accepted) t->value[1] = std::uint8_t(t->value[1] + 1);
}

}  // namespace

// The answer to GET DATA of one element as the object to keep: the element
// asked for, in one TLV that fills the answer, of a kind a card may give.
Tag* Gemalto::storeGetDataAnswer(const Bytes& rapdu, const std::string& requested) {
    if (Apdu::GetSW12(rapdu) != 0x9000) return nullptr;
    Tag* t = Tag::CreateFromTLV(rapdu.data(), std::uint32_t(rapdu.size() - 2), true);
    if (t == nullptr || t->GetName() != requested || !t->IncludeRA() || !t->FormatIsValid()) return nullptr;
    database->SetTag(t);
    return t;
}

void Gemalto::gmt_retrievalDataElementsEprom() {
    LX2_DEBUG("9.2.4\n");
    // Called before any transaction gave the terminal's parameters.
    if (m_mdtp == nullptr) return gmt_transactionCompletedOnError();
    Tag* request = m_mdtp->Find(name::kBF71);
    if (request == nullptr || !bitSet(database, 0xDF8110, 0, 0x80)) return gmt_k43_2();
    LX2_DEBUG("K4.3-1\n");
    Tag* list = request->Find(name::k9F70);
    if (list == nullptr) return gmt_k43_2();
    LX2_DEBUG("K4.3-2\n");
    m_getDataList = Tag::ParseDOL(list->value);
    put(database, 0x9F71, Bytes{});
    if (m_getDataList.empty()) return gmt_k43_2();
    LX2_DEBUG("K4.3-3\n");
    sendCommand(WAIT_GET_DATA, Apdu::MakeGetData(m_getDataList.front()->GetName()));
}

void Gemalto::state_gmt_get_data(Tag* signal) {
    LX2_DEBUG("state_gmt_get_data\n");
    if (signal->TagOf(tagname::L1RSP)) return gmt_commErrorPaymentNotCompeted();
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    if (!signal->TagOf(tagname::RA) || m_getDataList.empty()) return;
    LX2_DEBUG("K4.3-4\n");
    const std::string requested = m_getDataList.front()->GetName();
    Tag* retrieved = find(database, 0x9F71);
    if (retrieved == nullptr) retrieved = put(database, 0x9F71, Bytes{});
    if (Apdu::GetSW12(signal->value) == 0x9000) LX2_DEBUG("K4.3-5\n");
    if (Tag* t = storeGetDataAnswer(signal->value, requested)) {
        LX2_DEBUG("K4.3-6\n");
        retrieved->value.insert(retrieved->value.end(), t->value.begin(), t->value.end());
    } else {
        // Refused, or not the element asked for: its name with a zero length.
        LX2_DEBUG("K4.3-7\n");
        retrieved->value.insert(retrieved->value.end(), requested.begin(), requested.end());
        retrieved->value.push_back(0x00);
    }
    m_getDataList.pop_front();
    if (m_getDataList.empty()) return gmt_k43_2();
    LX2_DEBUG("K4.3-8\n");
    sendCommand(WAIT_GET_DATA, Apdu::MakeGetData(m_getDataList.front()->GetName()));
}

void Gemalto::gmt_k43_2() {
    LX2_DEBUG("K4.3-9\n");
    if (byteAt(database, 0x9C, 0) == 0x78) {
        LX2_DEBUG("K4.3-10\n");
        return gmt_nonFinTransactionCompletedRetrievalDataElements();
    }
    if (bitSet(database, 0xDF8110, 0, 0x40)) {
        LX2_DEBUG("K4.3-11\n");
        return gmt_updateDataElementsEprom();
    }
    LX2_DEBUG("K4.3-12\n");
    gmt_initiateApplicationProcessing();
}

// Sends PUT DATA for the first template of the list that holds data,
// dropping those that hold only options; false when none is left.
bool Gemalto::sendNextTemplate(std::list<Tag*>& templates, int state, const char* sendLabel) {
    while (!templates.empty() && !holdsMoreThanOptions(templates.front())) templates.pop_front();
    if (templates.empty()) return false;
    LX2_DEBUG("%s\n", sendLabel);
    Tag* t = templates.front();
    const std::string n = t->GetName();
    sendCommand(state, Apdu::MakePutData(Bytes(n.begin(), n.end()), templateData(t)));
    return true;
}

void Gemalto::gmt_updateDataElementsEprom() {
    LX2_DEBUG("9.2.5\n");
    if (m_mdtp == nullptr) return gmt_transactionCompletedOnError();
    Tag* templates = m_mdtp->Find(name::kBF70);
    if (templates == nullptr || !bitSet(database, 0xDF8110, 0, 0x40)) return gmt_k54_noCommProblem();
    LX2_DEBUG("K5.3-1\n");
    m_updateRequested = 1;
    std::vector<Tag*> children;
    for (auto& kv : templates->children) children.push_back(kv.second);
    std::stable_sort(children.begin(), children.end(), [](Tag* a, Tag* b) { return a->order < b->order; });
    m_updateA2.clear();
    m_updateA3.clear();
    m_updateA4.clear();
    for (Tag* t : children) {
        const std::string n = t->GetName();
        if (n == name::kA2) m_updateA2.push_back(t);
        else if (n == name::kA3) m_updateA3.push_back(t);
        else if (n == name::kA4) m_updateA4.push_back(t);
    }
    put(database, 0x9F74, Bytes{0x00, 0x00});
    LX2_DEBUG("K5.3-2\n");
    if (!sendNextTemplate(m_updateA2, WAIT_PUT_DATA_TYPE1, "K5.3-3")) gmt_k54_noCommProblem();
}

// The answer to PUT DATA of a template of type 1 (before GET PROCESSING
// OPTIONS) or type 2 (after it): the result in 9F74, then the next template
// of the type or the continuation.
void Gemalto::putDataAnswer(Tag* signal, bool type1) {
    LX2_DEBUG(type1 ? "state_gmt_put_data_type1\n" : "state_gmt_put_data_type2\n");
    if (signal->TagOf(tagname::L1RSP)) {
        putUpdateResult(database, 0x02, false);
        return type1 ? gmt_k54_commProblem() : gmt_k74_commProblem();
    }
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    if (!signal->TagOf(tagname::RA)) return;
    LX2_DEBUG(type1 ? "K5.3-4\n" : "K7.3-4\n");
    if (Apdu::GetSW12(signal->value) != 0x9000) {
        LX2_DEBUG(type1 ? "K5.3-6\n" : "K7.3-6\n");
        putUpdateResult(database, 0x01, false);
        return type1 ? gmt_k54_noCommProblem() : gmt_k74_noCommProblem();
    }
    LX2_DEBUG(type1 ? "K5.3-5\n" : "K7.3-5\n");
    putUpdateResult(database, 0x02, true);
    std::list<Tag*>& templates = type1 ? m_updateA2 : m_updateA3;
    if (!templates.empty()) templates.pop_front();
    LX2_DEBUG(type1 ? "K5.3-7\n" : "K7.3-7\n");
    if (sendNextTemplate(templates, type1 ? WAIT_PUT_DATA_TYPE1 : WAIT_PUT_DATA_TYPE2, type1 ? "K5.3-8" : "K7.3-8")) return;
    type1 ? gmt_k54_noCommProblem() : gmt_k74_noCommProblem();
}

void Gemalto::state_gmt_put_data_type1(Tag* signal) { putDataAnswer(signal, true); }

void Gemalto::gmt_k54_commProblem() {
    LX2_DEBUG("K5.4-commProblem\n");
    if (byteAt(database, 0x9C, 0) == 0x79) return gmt_nonFinTransactionCompletedDataElementsUpdateUsingPutData();
    gmt_commErrorPaymentNotCompeted();
}

// Whether writing stops the transaction after templates of one type: a
// pure update without templates of the next type, or a refused template
// whose options ask for it.
void Gemalto::updateContinuation(std::list<Tag*>& refusedFrom, bool afterType1) {
    const bool pureUpdate = byteAt(database, 0x9C, 0) == 0x79;
    m_updateStop = 0;
    if (m_updateRequested == 1) {
        LX2_DEBUG(afterType1 ? "K5.4-2\n" : "K7.4-2\n");
        if (pureUpdate && m_updateA3.empty()) {
            LX2_DEBUG(afterType1 ? "K5.4-3\n" : "K7.4-3\n");
            m_updateStop = 1;
        } else if (byteAt(database, 0x9F74, 0) == 0x01 && !refusedFrom.empty()) {
            if (pureUpdate) {
                LX2_DEBUG(afterType1 ? "K5.4-4\n" : "K7.4-4\n");
                LX2_DEBUG(afterType1 ? "K5.4-5\n" : "K7.4-5\n");
            } else {
                LX2_DEBUG(afterType1 ? "K5.4-6\n" : "K7.4-6\n");
                LX2_DEBUG(afterType1 ? "K5.4-7\n" : "K7.4-7\n");
            }
            Tag* options = refusedFrom.front()->Find(name::k85);
            m_updateStop = std::uint8_t(byteOf(options, 0) & 0x01);
        }
    } else if (pureUpdate) {
        m_updateStop = 1;
    }
    if (m_updateStop == 1) return gmt_nonFinTransactionCompletedDataElementsUpdateUsingPutData();
    if (afterType1) gmt_initiateApplicationProcessing();
    else gmt_readApplicationData();
}

void Gemalto::gmt_k54_noCommProblem() {
    LX2_DEBUG("K5.4-noCommProblem\n");
    updateContinuation(m_updateA2, true);
}

void Gemalto::gmt_updateDataElementsEprom2() {
    LX2_DEBUG("9.2.7\n");
    if (!bitSet(database, 0xDF8110, 0, 0x40) || byteAt(database, 0x9F74, 0) == 0x01)
        return gmt_readApplicationData();
    LX2_DEBUG("K7.3-2\n");
    if (!sendNextTemplate(m_updateA3, WAIT_PUT_DATA_TYPE2, "K7.3-3")) gmt_k74_noCommProblem();
}

void Gemalto::state_gmt_put_data_type2(Tag* signal) { putDataAnswer(signal, false); }

void Gemalto::gmt_k74_commProblem() {
    LX2_DEBUG("K7.4-commProblem\n");
    if (byteAt(database, 0x9C, 0) == 0x79) return gmt_nonFinTransactionCompletedDataElementsUpdateUsingPutData();
    gmt_commErrorPaymentNotCompeted();
}

void Gemalto::gmt_k74_noCommProblem() {
    LX2_DEBUG("K7.4-noCommProblem\n");
    updateContinuation(m_updateA3, false);
}
