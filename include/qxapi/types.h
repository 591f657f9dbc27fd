/*
 * qxapi/types.h - integer types, packing and assertions shared by every
 * public header.
 *
 * Every record exchanged with an adapter is little-endian and packed exactly
 * as declared, reserved bytes included. 64-bit quantities travel as two
 * 32-bit halves, low half first.
 */
#ifndef QXAPI_TYPES_H
#define QXAPI_TYPES_H

#ifdef __cplusplus
#define QX_EXTERN_C_BEGIN extern "C" {
#define QX_EXTERN_C_END }
#else
#define QX_EXTERN_C_BEGIN
#define QX_EXTERN_C_END
#endif

#if defined(QXAPI_BUILDING)
#define QX_API __attribute__((visibility("default")))
#else
#define QX_API
#endif

#define QX_PACKED __attribute__((packed))

/* Compile-time checks of record sizes and offsets, in C and in C++. */
#ifdef __cplusplus
#define QX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QX_STATIC_ASSERT(cond, msg) __extension__ _Static_assert(cond, msg)
#endif

#include <stddef.h>

QX_EXTERN_C_BEGIN

typedef unsigned char QX_U8;
typedef unsigned short QX_U16;
typedef unsigned int QX_U32;
typedef short QX_I16;
typedef int QX_I32;
typedef unsigned char QX_BOOLEAN; /* 0 or 1 */
typedef void* QX_PVOID;
typedef QX_U8* QX_PU8;
typedef QX_U16* QX_PU16;
typedef QX_U32* QX_PU32;

/* Unsigned 64-bit value held as two 32-bit halves, low half first. */
typedef struct QX_PACKED QX_U64 {
  QX_U32 low;
  QX_U32 high;
} QX_U64;

/* Logical block address: the same two halves. */
typedef QX_U64 QX_LBA;

#define QX_TRUE 1
#define QX_FALSE 0

/* Adapter number that names no adapter. */
#define QX_NO_ADAPTER_ID 255
/* Unfilled slot or "none" in 16-bit and 8-bit ID fields. */
#define QX_ID_NONE 0xFFFF
#define QX_ID8_NONE 0xFF

QX_STATIC_ASSERT(sizeof(QX_U8) == 1, "QX_U8");
QX_STATIC_ASSERT(sizeof(QX_U16) == 2, "QX_U16");
QX_STATIC_ASSERT(sizeof(QX_U32) == 4, "QX_U32");
QX_STATIC_ASSERT(sizeof(QX_I16) == 2, "QX_I16");
QX_STATIC_ASSERT(sizeof(QX_I32) == 4, "QX_I32");
QX_STATIC_ASSERT(sizeof(QX_BOOLEAN) == 1, "QX_BOOLEAN");
QX_STATIC_ASSERT(sizeof(QX_U64) == 8, "QX_U64");
QX_STATIC_ASSERT(offsetof(QX_U64, high) == 4, "QX_U64.high");

QX_EXTERN_C_END

#endif /* QXAPI_TYPES_H */
