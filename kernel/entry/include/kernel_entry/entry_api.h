#pragma once
// Plain-function interface of the entry point: initialisation, function
// tables, configuration trees, stand-alone pre-processing and versions.
// Result codes: 0 success, -4 invalid configuration, -8 not initialised.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <kernel_core/function_tables.h>
#include "kernel_entry_export.h"

class Tag;

extern "C" {

// Installed configuration trees (unpooled); the three shared trees are
// attached by pointer under both configuration trees.
KERNEL_ENTRY_EXPORT extern Tag* conf_contactless;
KERNEL_ENTRY_EXPORT extern Tag* conf_contact;
KERNEL_ENTRY_EXPORT extern Tag* public_keys;
KERNEL_ENTRY_EXPORT extern Tag* exception_file;
KERNEL_ENTRY_EXPORT extern Tag* vendor_conf;

KERNEL_ENTRY_EXPORT int emv2_init();
KERNEL_ENTRY_EXPORT void set_contact_api(const _L1_API* api);
KERNEL_ENTRY_EXPORT void set_contactless_api(const _L1_API* api);
KERNEL_ENTRY_EXPORT void set_terminal_api(const _TERMINAL_API* api);
KERNEL_ENTRY_EXPORT _L1_API crt_get_contact_api();
KERNEL_ENTRY_EXPORT _L1_API crt_get_contactless_api();
KERNEL_ENTRY_EXPORT _TERMINAL_API crt_get_terminal_api();
// Pointer-and-length tables: kept as given, reached through the adapter tables.
KERNEL_ENTRY_EXPORT void set_contact_api2(const _L1_API2* api);
KERNEL_ENTRY_EXPORT void set_contactless_api2(const _L1_API2* api);
KERNEL_ENTRY_EXPORT void set_terminal_api2(const _TERMINAL_API2* api);
KERNEL_ENTRY_EXPORT _L1_API2 crt_get_contact_api2();
KERNEL_ENTRY_EXPORT _L1_API2 crt_get_contactless_api2();
KERNEL_ENTRY_EXPORT _TERMINAL_API2 crt_get_terminal_api2();
KERNEL_ENTRY_EXPORT extern _L1_API contact_api_converter;
KERNEL_ENTRY_EXPORT extern _L1_API contactless_api_converter;
KERNEL_ENTRY_EXPORT extern _TERMINAL_API terminal_api_converter;

KERNEL_ENTRY_EXPORT int configure_public_keys(const std::uint8_t* data, int len);
KERNEL_ENTRY_EXPORT int configure_tef(const std::uint8_t* data, int len);
KERNEL_ENTRY_EXPORT int configure_vendor(const std::uint8_t* data, int len);
KERNEL_ENTRY_EXPORT int configure_emv_contactless(const std::uint8_t* data, int len);
KERNEL_ENTRY_EXPORT int configure_emv_contact(const std::uint8_t* data, int len);
KERNEL_ENTRY_EXPORT int configure_contactless(const std::uint8_t* cfg, int cfgLen, const std::uint8_t* cdb, int cdbLen,
                                              const std::uint8_t* tef, int tefLen);
KERNEL_ENTRY_EXPORT int configure_contact(const std::uint8_t* cfg, int cfgLen, const std::uint8_t* cdb, int cdbLen,
                                          const std::uint8_t* tef, int tefLen);
KERNEL_ENTRY_EXPORT void release_configuration();

// Installs CreateConfigurationContact's tree as the contact configuration,
// with each extra buffer that reads as one data object added to its root and
// the CA keys, exception file and vendor configuration attached: 1, or 0
// when no tree was built.
KERNEL_ENTRY_EXPORT int AssembleTestConfigurationContact(const std::uint8_t* begin, const std::uint8_t* end,
                                                         const std::uint8_t* extra1Begin, const std::uint8_t* extra1End,
                                                         const std::uint8_t* extra2Begin, const std::uint8_t* extra2End,
                                                         int kernelType);
// Installs CreateConfiguration's tree as the contactless configuration, like
// AssembleTestConfigurationContact: 1, or 0 when no tree was built.
KERNEL_ENTRY_EXPORT int AssembleTestConfigurationContactless(
    const std::uint8_t* processingBegin, const std::uint8_t* processingEnd, const std::uint8_t* begin,
    const std::uint8_t* end, const std::uint8_t* supportedBegin, const std::uint8_t* supportedEnd,
    const std::uint8_t* combinationsBegin, const std::uint8_t* combinationsEnd, const std::uint8_t* drlBegin,
    const std::uint8_t* drlEnd, const std::uint8_t* extra1Begin, const std::uint8_t* extra1End,
    const std::uint8_t* extra2Begin, const std::uint8_t* extra2End, int kernelType);
// 1 when the data object of `first` equals the data objects of `second`
// (wrapped in FF76), tags named in `ignore` left out of the comparison.
KERNEL_ENTRY_EXPORT int crt_compare_tags(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second,
                                         const std::vector<std::string>& ignore);
// 1 when every RID entry of the CA key database is well formed and every
// key checksum matches, 0 otherwise.
KERNEL_ENTRY_EXPORT int verify_ca_keys(Tag* cdb);

KERNEL_ENTRY_EXPORT int contactless_preprocessing2(const std::uint8_t* data, int len);
KERNEL_ENTRY_EXPORT int contact_preprocessing2(const std::uint8_t* data, int len);

KERNEL_ENTRY_EXPORT int L2_get_version();
KERNEL_ENTRY_EXPORT int L2_get_kernel_version(int kernelId);
KERNEL_ENTRY_EXPORT int init_logger(int level);
KERNEL_ENTRY_EXPORT int enable_log();
KERNEL_ENTRY_EXPORT void lx2_global_lock();
KERNEL_ENTRY_EXPORT void lx2_global_unlock();
KERNEL_ENTRY_EXPORT extern std::mutex g_mx;

// The byte-vector forms.
KERNEL_ENTRY_EXPORT int contactless_preprocessing(const std::vector<std::uint8_t>& request);
KERNEL_ENTRY_EXPORT int contact_preprocessing(const std::vector<std::uint8_t>& request);
}

// The assembly's parts, exported as C++ functions: their names carry their
// argument types.

// Configuration assembly from the older contact layout: 0xAA, a header up to
// byte 21, then one data object per application holding 4F and its data
// objects. Kernel types 1 to 3 convert them as ParseTags does (an
// application holding an object without a current name refuses the whole
// configuration: null); any other type takes the objects as they are. The
// FF0D tree, unpooled.
KERNEL_ENTRY_EXPORT Tag* CreateConfigurationContact(const std::uint8_t* data, int len, int kernelType);
// Configuration assembly from the older contactless layouts. The caller's
// structures come as byte ranges: the processing configurations (571 bytes
// each from byte 11, the AID in bytes 6 to 21 of each, its length in byte
// 22), the configuration buffer (data-object layout when byte 0 is 0xA0 or
// above, else records of 558 or 408 bytes), the supported AID list, the
// combination list (count, then kernel id, configuration number, type code)
// and the dynamic reader limit sets (from byte 22). One FF0F per supported
// combination, its kernel objects converted per kernel type (1 Mastercard,
// 2 Visa, 3 contact, other: as they are). Null when a list's count runs past
// its end or a kernel object has no current name; a bad configuration buffer
// or record only leaves the kernel objects out. The FF0D tree, unpooled.
KERNEL_ENTRY_EXPORT Tag* CreateConfiguration(const std::uint8_t* processing, std::size_t processingLen,
                                             const std::uint8_t* data, int len, const std::uint8_t* supported,
                                             std::size_t supportedLen, const std::uint8_t* combinations,
                                             std::size_t combinationsLen, const std::uint8_t* drl, int drlLen,
                                             int kernelType);
// The record layouts (408 and 558 bytes): adds the FF0C of the first record
// naming the combination (3 bytes) to `record`; 0 when its objects are refused.
KERNEL_ENTRY_EXPORT int ConfigOldVersion(const std::uint8_t* data, int len, Tag*& record,
                                         const std::uint8_t* combination, int kernelType);
KERNEL_ENTRY_EXPORT int ConfigOldVersion2(const std::uint8_t* data, int len, Tag*& record,
                                          const std::uint8_t* combination, int kernelType);
// Older kernel objects (children of `old`) renamed and copied into a new
// unpooled tag `name`; null when one of them has no current name. ParseTags
// picks the conversion by kernel type and returns `old` itself for others.
KERNEL_ENTRY_EXPORT Tag* ParseTags(const std::string& name, Tag* old, int kernelType);
KERNEL_ENTRY_EXPORT Tag* ParsePayPassTags(const std::string& name, Tag* old);
KERNEL_ENTRY_EXPORT Tag* ParsePayWaveTags(const std::string& name, Tag* old);
KERNEL_ENTRY_EXPORT Tag* ParseContactTags(const std::string& name, Tag* old);
// Adds the kernel type's defaults that are missing (only Visa has any).
KERNEL_ENTRY_EXPORT void SetDefaultTags(Tag* tag, int kernelType);
KERNEL_ENTRY_EXPORT void SetPayPassDefaultTags(Tag* tag);
KERNEL_ENTRY_EXPORT void SetPayWaveDefaultTags(Tag* tag);
KERNEL_ENTRY_EXPORT void SetContactDefaultTags(Tag* tag);
// 1 when an entry of the supported AID list (count, then 18-byte entries:
// kernel id, AID left-aligned in 16 bytes, AID length) has this kernel id and
// the AID of the AID configuration (bytes 6 to 21, length in byte 22).
KERNEL_ENTRY_EXPORT int IsAidSupported(const std::uint8_t* supportedList, const std::uint8_t* aidConfig,
                                       std::uint8_t kernelId);
