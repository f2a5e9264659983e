/*
 * Turns the numbers reported by the download library into the short texts the engine logs. Each
 * kind of error has its own function, because the same number can mean different things in
 * different kinds, and one more function names the step under way. Lookup is by array position, by
 * table search or by plain comparison. The result is always a string literal, never null, and must
 * not be freed. Number 0 gives an empty text.
 */
#pragma once
// The engine's log texts for the download library's steps and error numbers.
#include <array>
#include <cstddef>

namespace engine {

// One table row. The number is stored in the row, so a table can have gaps, such as 37 to 127
// among the streaming errors, without filler rows.
struct NumberedText {
    int number;
    const char* text;
};

// Error numbers of class 1 (boot loader download), 0 to 21.
inline constexpr std::array<const char*, 22> kDownloadErrorTexts{
    "",
    "invalid CRC",
    "invalid target data address",
    "invalid packet length",
    "unexpected end of packet",
    "data to long",
    "packet not recognized",
    "operation failed",
    "wrong FLASH",
    "invalid programming voltage",
    "write verify error",
    "operation forbidden without Unlock",
    "invalid security mode",
    "power down impossible",
    "unrecognized download packet",
    "no response for packet sent",
    "creating request impossible with given parameters",
    "emptying response queue not possible",
    "send packet impossible",
    "loading NANDPROG from file to data structure in RAM impossible",
    "protocol parameters mismatch",
    "NANDPROG data needed",
};

// Error numbers of class 2 (streaming download): the programmer's own 0 to 36, the library's 128 up.
inline constexpr NumberedText kStreamingErrorTexts[] = {
    {0, ""},
    {1, "reserved"},
    {2, "invalid target data address"},
    {3, "invalid packet length"},
    {4, "unexpected end of packet"},
    {5, "packet not recognized"},
    {6, "reserved"},
    {7, "operation failed"},
    {8, "wrong FLASH id"},
    {9, "invalid programming voltage"},
    {10, "write verify error"},
    {11, "reserved"},
    {12, "invalid security code"},
    {13, "power down impossible"},
    {14, "this NAND FLASH programming is not supported"},
    {15, "command out of sequence"},
    {16, "closing partition failed"},
    {17, "invalid FEATURE BITS setting"},
    {18, "out of space"},
    {19, "invalid security mode"},
    {20, "multi image not supported"},
    {21, "power down not supported"},
    {22, "no response"},
    {23, "creating request impossible with given parameters"},
    {24, "emptying response queue not possible"},
    {25, "send packet impossible"},
    {26, "unrecognized packet"},
    {27, "partition tables differ"},
    {28, "unrecognized format of the partition table"},
    {29, "deleting partition table impossible"},
    {30, "mbn payload exceeds possible length"},
    {31, "for this mbn payload is not required"},
    {32, "for this mbn payload is required"},
    {33, "block 0 write protected"},
    {34, "protocol parameters mismatch"},
    {35, "partition table too long"},
    {36, "data missing in partition table"},
    {128, "STRDL_ERR_WRONG_WINDOW_SIZE"},
    {129, "STRDL_ERR_FATAL_ERROR"},
    {130, "STRDL_ERR_MSG_NOT_HANDLED"},
    {131, "STRDL_ERR_MSG_ADR_MISMATCH"},
    {132, "STRDL_ERR_LOG_MSG"},
    {133, "STRDL_ERR_PACKET_SEND"},
    {134, "STRDL_ERR_RX_TIMEOUT"},
    {135, "STRDL_ERR_CMD_RESPONSE_FAILED"},
    {136, "STRDL_ERR_NO_CALLBACK_DEFINED"},
    {137, "STRDL_ERR_NO_HANDLE_GIVEN"},
    {138, "STRDL_ERR_INSTANCE_MAX_EXCEEDED"},
    {139, "STRDL_ERR_INSTANCE_IDX_ALREADY_USED"},
    {140, "STRDL_ERR_CLR_CMD_QUEUE_FAILED"},
    {141, "STRDL_ERR_INIT_TX_FAILED"},
    {142, "STRDL_ERR_WATCHDOG_INSTALL_FAILED"},
    {143, "STRDL_ERR_WATCHDOG_ERROR"},
};

// The download library's steps; an image of type t is step t + 12.
inline constexpr NumberedText kStepTexts[] = {
    {0, ""},
    {1, "ping in DOWNLOAD mode"},
    {2, "ping in DIAG mode"},
    {3, "switching from DIAG to DOWNLOAD mode"},
    {4, "interpreting Intel Hex file containing NANDPROG"},
    {5, "requesting from the mobile DOWNLOAD mode parameters"},
    {6, "sending NANDPROG to the mobile"},
    {7, "sending Go command to the mobile (starting NANDPROG work)"},
    {8, "sending Hello command to the mobile"},
    {9, "ping in STREAMING DOWNLOAD mode"},
    {10, "sending security mode to the mobile"},
    {11, "sending partition table"},
    {13, "sending primary bootloader"},
    {14, "sending chipset SBL header"},
    {15, "sending chipset SBL bootloader"},
    {16, "sending OEM SBL"},
    {17, "sending AMSS"},
    {18, "sending APPS"},
    {19, "sending OTP bootloader"},
    {21, "sending CEFS"},
    {22, "sending APPS botloader"},
    {30, "reset phone in STREAMING DOWNLOAD mode"},
};

// The answer for a number without a text. Because it is not empty, a log can tell an unknown
// number from number 0.
inline constexpr const char* kUnknownNumberText = "default";

// N is deduced from the table, so added rows are searched without further changes. The argument
// must be the array itself; a pointer would not compile.
template <size_t N>
constexpr const char* FindText(const NumberedText (&table)[N], int number) {
    // The first match wins, so rows need no particular order, but a number entered twice would
    // show only its upper text.
    for (const NumberedText& t : table)
        if (t.number == number) return t.text;
    // Gaps end here too: an image of type 8 is step 20, which has no row.
    return kUnknownNumberText;
}

// The array position is the number, so a text inserted in the middle would shift all later ones.
// Number 21 gives the last text; 22 and -1 give the fallback. The declared size must match the
// list, since missing strings would become null pointers.
constexpr const char* DownloadErrorText(int number) {
    return number >= 0 && static_cast<size_t>(number) < kDownloadErrorTexts.size() ? kDownloadErrorTexts[number]
                                                                                    : kUnknownNumberText;
}
// For class 2 numbers only: 5 is "packet not recognized" here but "data to long" in class 1.
constexpr const char* StreamingErrorText(int number) { return FindText(kStreamingErrorTexts, number); }
// For example, an image of type 5 is step 17, "sending AMSS".
constexpr const char* StepText(int step) { return FindText(kStepTexts, step); }
// Knows only 0 and 15; 15 has the same text as in class 1.
constexpr const char* DiagErrorText(int number) {
    return number == 0 ? "" : number == 15 ? "no response for packet sent" : kUnknownNumberText;
}

}  // namespace engine
