// Spare usage: the walk over an adapter's spares and this process's store of
// spare usage snapshots kept per event until a tool makes them into text.
#pragma once

#include <qxapi/event.h>
#include <qxapi/types.h>

#include <cstddef>

namespace qx {

constexpr QX_U32 kSpareListHeader = 16;
constexpr QX_U32 kSpareEntrySize = 16;
// The first snapshot's size, and how often it is grown to what the walk needed.
constexpr QX_U32 kSnapshotFirstSize = 160;
constexpr unsigned kSnapshotAttempts = 4;
// Snapshots kept per adapter; the oldest go first.
constexpr size_t kSnapshotsPerAdapter = 64;

// QX_Spare_GetCurrentInfo. With @needed the walk goes on past a list that is
// too small, counting without looking up or writing, and stores the bytes the
// whole list needs; the status is 4 all the same.
QX_U8 inter_SpareWalk(QX_U8 adapterId, Current_Spare_List* list, QX_U32* needed);

// Test hook: the snapshots this process keeps for @adapterId.
size_t Additional_EventManagement_count(QX_U8 adapterId);

}  // namespace qx
