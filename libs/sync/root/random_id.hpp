#pragma once

#include <string>

namespace zorvik::sync {

// A fresh random (version 4) UUID as 32 lowercase hexadecimal digits without hyphens, drawn
// from the system's cryptographic source. Names built from it (conflict copies, quarantined
// items, parked moves) rely on it never repeating: when the system's source cannot deliver,
// the bytes come from the clock, the process id and a per-process counter, which still never
// repeat within the process.
std::string random_uuid_hex();

}  // namespace zorvik::sync
