#include "kernel_common/afl.h"

#include <string>

#include "kernel_core/tag.h"

namespace kernel_common {

bool AflWalk::headValid() const {
    if (empty()) return false;
    const std::uint8_t s = sfi();
    return list_[1] != 0 && list_[2] >= list_[1] && s >= 1 && s <= 30;
}

bool AflWalk::headOdaCountFits() const {
    if (empty()) return false;
    return list_[2] < list_[1] || list_[3] <= list_[2] - list_[1] + 1;
}

void AflWalk::advance() {
    if (empty()) return;
    if (list_[1] < list_[2]) {
        ++list_[1];
        if (list_[3] != 0) --list_[3];
    } else {
        dropHead();
    }
}

void AflWalk::dropHead() {
    if (list_.size() < 4) {
        list_.clear();
        return;
    }
    list_.erase(list_.begin(), list_.begin() + 4);
}

bool appendOdaRecord(Bytes& odaData, int sfi, const Bytes& response, const OdaRules& rules) {
    if (response.size() < 3 || response[0] != 0x70) return false;
    const std::uint32_t body = std::uint32_t(response.size() - 2);
    if (sfi >= 1 && sfi <= 10) {
        int pos = 0, off = 0;
        std::string name;
        std::uint32_t len = 0;
        if (Tag::Read(response.data(), body, pos, name, off, len) != TAG_READ_OK) return false;
        const std::size_t after = odaData.size() + len;
        if (rules.valueRecordsBelowLimit ? after >= rules.limit : after > rules.limit) return false;
        odaData.insert(odaData.end(), response.begin() + off, response.begin() + off + std::ptrdiff_t(len));
        return true;
    }
    // The whole record answer, status bytes included, must fit.
    if (odaData.size() + response.size() > rules.limit || !Tag::IsTLVEncoded(response)) return false;
    odaData.insert(odaData.end(), response.begin(), response.end() - 2);
    return true;
}

bool appendAipForOda(Bytes& odaData, const Bytes& sdaTagList, const Bytes& aip, std::size_t limit) {
    if (sdaTagList != Bytes{0x82}) return true;
    if (odaData.size() + aip.size() > limit) return false;
    odaData.insert(odaData.end(), aip.begin(), aip.end());
    return true;
}

}  // namespace kernel_common
