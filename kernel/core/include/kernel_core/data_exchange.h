// Scripted data exchange: expected DEK trees with the DET bytes that answer
// them, and the tree comparison used on data objects under an ignore list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_core/tag.h"
#include "kernel_core_export.h"

class KERNEL_CORE_EXPORT DataExchange {
public:
    DataExchange();
    ~DataExchange();
    DataExchange(const DataExchange&) = delete;
    DataExchange& operator=(const DataExchange&) = delete;

    // 0 after loading; -1 for a null buffer, a length of 0 or less, a record
    // count of 0, or records that run past the buffer (nothing is kept then).
    int LoadDEData(std::uint8_t* buffer, int length);
    void CleanDEData();
    void DEDump();
    // The DET of the first loaded DEK that matches, ignoring 9F7F and 9F37;
    // FF FF FF FF when none does.
    std::vector<std::uint8_t> GetDET(Tag* dek);
    static bool CompareTags(Tag* a, Tag* b, std::vector<std::string> ignoreList);
    // Overwrites the unpredictable numbers of both trees with FF FF FF FF.
    static bool CompareDEKs(Tag* first, Tag* second);

    std::vector<Tag*>* deks;
    std::vector<std::vector<std::uint8_t>>* dets;
};
