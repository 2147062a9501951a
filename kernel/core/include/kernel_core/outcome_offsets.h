// Byte offsets (from 0) inside the outcome objects shared by the kernels,
// the entry point and the facade.
#pragma once

namespace ops {  // DF8129 outcome parameter set
constexpr int STATUS = 0;
constexpr int START = 1;
constexpr int ONLINE_DATA = 2;
constexpr int CVM = 3;
constexpr int FLAGS = 4;
constexpr int ALT_IF = 5;
constexpr int FIELD_OFF = 6;
constexpr int REMOVAL_TO = 7;
constexpr unsigned char FLAG_UI = 0x80;
constexpr unsigned char FLAG_UI_ON_RESTART = 0x40;
constexpr unsigned char FLAG_DATA_RECORD = 0x20;
constexpr unsigned char FLAG_DISCRETIONARY = 0x10;
constexpr unsigned char FLAG_RECEIPT = 0x08;
}  // namespace ops

namespace errind {  // DF8115 error indication
constexpr int L1 = 0;
constexpr int L2 = 1;
constexpr int L3 = 2;
constexpr int SW1 = 3;
constexpr int SW2 = 4;
constexpr int MSG = 5;
}  // namespace errind

namespace uird {  // DF8116 user interface request data
constexpr int MSG = 0;
constexpr int STATUS = 1;
constexpr int HOLD = 2;         // 3 bytes
constexpr int LANG = 5;         // 8 bytes
constexpr int VALUE_QUAL = 13;
constexpr int VALUE = 14;       // 6 bytes, 12 BCD digits
constexpr int CURRENCY = 20;    // 2 bytes
constexpr int SIZE = 22;
}  // namespace uird
