/*
 * Contactless level-1 interface of the built-in terminal: field control,
 * card detection, ISO 14443-4 exchanges and MIFARE Classic operations.
 * Every function returns 0 on success unless stated otherwise.
 */
#ifndef BKR_CONTACTLESS_L1_H
#define BKR_CONTACTLESS_L1_H

#include <stdbool.h>
#include <stdint.h>

#include "bkr_contactless_l1_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest answer contactless_apdu ever writes into the caller's buffer. */
#define CONTACTLESS_MAX_ANSWER 2048

/* Result codes. */
#define CONTACTLESS_OK 0
#define CONTACTLESS_ERR_TIMEOUT (-1)        /* no answer from the card */
#define CONTACTLESS_ERR_INIT (-8)           /* interface not ready; close and open again */
#define CONTACTLESS_ERR_NO_CARD (-9)
#define CONTACTLESS_ERR_TRANSMISSION (-10)
#define CONTACTLESS_ERR_COLLISION (-13)     /* more than one card, or a level-1 fault */
#define CONTACTLESS_ERR_NO_UID (-14)        /* a card without a readable identifier */

BKR_CONTACTLESS_L1_EXPORT int contactless_open(void);
BKR_CONTACTLESS_L1_EXPORT int contactless_close(void);
BKR_CONTACTLESS_L1_EXPORT int contactless_start(void);
/* Switches the field off; timeout_ms is how long the card may take to leave. */
BKR_CONTACTLESS_L1_EXPORT int contactless_stop(int timeout_ms);
/* 0 when one card is in the field and ready for APDUs; otherwise
 * CONTACTLESS_ERR_NO_CARD or CONTACTLESS_ERR_COLLISION. Each call takes a
 * short while, so callers may poll it without sleeping. */
BKR_CONTACTLESS_L1_EXPORT int contactless_probe(void);
BKR_CONTACTLESS_L1_EXPORT int contactless_poweron(void);
BKR_CONTACTLESS_L1_EXPORT int contactless_poweroff(void);
/* One ISO 14443-4 exchange. The answer (data and SW1 SW2) goes to answer,
 * which must hold CONTACTLESS_MAX_ANSWER bytes; *answer_length gets its
 * length. A length of 0 or above CONTACTLESS_MAX_ANSWER is a failed exchange
 * (no more than CONTACTLESS_MAX_ANSWER bytes are ever written). */
BKR_CONTACTLESS_L1_EXPORT int contactless_apdu(const uint8_t* command, uint32_t command_length, uint8_t* answer,
                                               uint32_t* answer_length);
/* true: the pay beep; false: the error beep. */
BKR_CONTACTLESS_L1_EXPORT int contactless_beep(bool pay);
BKR_CONTACTLESS_L1_EXPORT int contactless_setled(int leds);
BKR_CONTACTLESS_L1_EXPORT int contactless_set_log_level(uint8_t level);

BKR_CONTACTLESS_L1_EXPORT int contactless_mifare_sam_disable(void);
/* Detects a card and fills the 128-byte record: byte 0 the identifier length
 * n, bytes 1..n the identifier, byte n + 3 the SAK. */
BKR_CONTACTLESS_L1_EXPORT int contactless_mifare_probe(uint8_t* record);
/* The same after a failed authentication (the card is activated again). */
BKR_CONTACTLESS_L1_EXPORT int contactless_mifare_reprobe(uint8_t* record);
/* key_letter 'A' or 'B'; key is 6 bytes. */
BKR_CONTACTLESS_L1_EXPORT int contactless_mifare_auth_key(int block, char key_letter, const uint8_t* key,
                                                          const uint8_t* uid, uint8_t uid_length);
BKR_CONTACTLESS_L1_EXPORT int contactless_mifare_read_block(int block, uint8_t* data16);
BKR_CONTACTLESS_L1_EXPORT int contactless_mifare_write_block(int block, const uint8_t* data16);
/* operation '-' decrement or '+' increment of a value block by value; the
 * result is transferred into transfer_block. */
BKR_CONTACTLESS_L1_EXPORT int contactless_mifare_operate(char operation, int block, int32_t value, int transfer_block);
BKR_CONTACTLESS_L1_EXPORT int contactless_mifare_restore_transfer(int source, int destination);

#ifdef __cplusplus
}
#endif

#endif
