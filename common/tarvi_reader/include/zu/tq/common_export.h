#pragma once
// The protocol code is compiled into both the daemon and the client library;
// what the client library offers host applications stays visible from it.
#define TARVI_READER_COMMON_EXPORT __attribute__((visibility("default")))
