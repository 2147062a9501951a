// Card answers, host answers, DOLs and data-exchange scripts through every
// parser of the kernel core, the masking dump of encodings included. The
// first byte picks the dictionary kernel.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "kernel_core/data_exchange.h"
#include "kernel_core/logging.h"
#include "kernel_core/tag.h"

namespace {
// Strips the first byte, which picks the tag dictionary, and runs the rest through each Tag parser
// and the DataExchange script loader in turn. Known tags are loaded once, at static
// initialisation, before any run. Results are only encoded, sized or discarded; ReadFci must never
// return null, so null traps. The tag from CreateFromTLV, made with false, is deleted here, and
// Tag::clearPool closes every run.
bool initialised = [] {
    TagInfoMap::InitializeKnownTags();
    return true;
}();
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Six kernel ids are indexed by the first byte mod 6: for example 0x09 gives 9 % 6 = 3, which
    // selects 0xFC.
    static const int kKernels[] = {2, 3, 7, 0xFC, 0xFD, 0xFE};
    TagInfoMap::SelectKernel(kKernels[data[0] % 6]);
    const std::vector<std::uint8_t> bytes(data + 1, data + size);
    const std::uint32_t len = std::uint32_t(bytes.size());

    Tag* fci = Tag::ReadFci(bytes);
    if (fci == nullptr) __builtin_trap();
    (void)fci->GetTLV();
    // ReadDirectoryEntries fills these two out-parameters; they are not read afterwards.
    Tag* e3 = nullptr;
    Tag* e4 = nullptr;
    for (Tag* t : Tag::ReadDirectoryEntries(bytes, e3, e4)) (void)t->GetTLV();
    (void)Tag::ParseAuthorizationResponseContactless(bytes.data(), int(len))->GetTLV();
    (void)Tag::ParseAuthorizationResponseContact(bytes.data(), int(len))->GetTLV();
    for (Tag* t : Tag::ParseDOL(bytes)) (void)t->GetTLVSize();
    (void)Tag::TagIsInDOL(bytes, std::string("\x9F\x02", 2));
    Tag* holder = Tag::Create(std::string("\xDF\x81\x06", 3), bytes);
    (void)Tag::UnpackTagNameList(holder);
    for (Tag* t : Tag::UnpackTagList(holder)) (void)t->GetTLV();
    (void)Tag::getTerminalCategory(holder);
    std::list<Tag*> list;
    (void)Tag::ReadTags(bytes.data(), len, list);
    (void)Tag::IsTLVEncoded(bytes);
    (void)lx2_mask_tlv(bytes.data(), bytes.size());
    (void)Tag::ExtractValue(bytes);
    std::vector<std::uint8_t> out;
    (void)Tag::GetData(bytes.data(), len, out);
    if (Tag* t = Tag::CreateFromTLV(bytes.data(), len, false)) delete t;
    DataExchange de;
    std::vector<std::uint8_t> script(bytes);
    // An empty script is passed as a null pointer with size zero; the first entry of deks is
    // looked up only when loading returns 0 and the list is not empty.
    if (de.LoadDEData(script.empty() ? nullptr : script.data(), int(script.size())) == 0 && !de.deks->empty())
        (void)de.GetDET((*de.deks)[0]);
    Tag::clearPool();
    return 0;
}
