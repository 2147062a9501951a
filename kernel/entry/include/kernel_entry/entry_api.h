#pragma once
// Plain-function interface of the entry point: initialisation, function
// tables, configuration trees, stand-alone pre-processing and versions.
// Result codes: 0 success, -4 invalid configuration, -8 not initialised.
#include <cstdint>
#include <mutex>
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
}

// The byte-vector forms (C++ linkage: they take a vector).
KERNEL_ENTRY_EXPORT int contactless_preprocessing(const std::vector<std::uint8_t>& request);
KERNEL_ENTRY_EXPORT int contact_preprocessing(const std::vector<std::uint8_t>& request);
