// The PAN read from Track 2 Equivalent Data (57).
#pragma once

#include <cstdint>
#include <vector>

namespace kernel_common {

typedef std::vector<std::uint8_t> Bytes;

// The bytes of 57 up to the field separator, however many: a byte whose
// high nibble is D ends them before it; a byte whose low nibble is D ends
// them with that nibble replaced by F.
Bytes panPartOfTrack2(const Bytes& track2);

// The bytes of 57 up to the field separator: a byte whose high nibble is D
// ends the PAN before it; a byte whose low nibble is D ends it with that
// nibble replaced by F. False when no PAN results (57 empty or starting with
// the separator) or it would be longer than 10 bytes.
bool panFromTrack2(const Bytes& track2, Bytes& pan);

// Digit n of packed BCD, counted from the first byte's high nibble; 0
// outside the bytes, so a walk past the end reads no further.
int digitAt(const Bytes& bytes, int n);

}  // namespace kernel_common
