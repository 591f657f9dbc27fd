// Steps of the SMART information, shared with its tests and fuzz harnesses.
#pragma once

#include <qxapi/smart.h>

#include <cstddef>
#include <functional>

namespace qx {

// Clears the ATA_REGS header and 2 data bytes at @p_regs and fills a SMART command of @sector_count sectors.
void inn_fill_ATA_SMART(QX_U8 smartCmd, QX_U8 sector_count, QX_U8* p_regs);
// Clears the SCSI_PASS header at @p_scsi and fills an ATA PASS-THROUGH (12) SMART command.
void inn_fill_SCSI_SMART(QX_U8 smartCmd, QX_U8 sector_count, QX_U8* p_scsi);
// Decodes a SMART data sector (512 bytes) into @pSmartInfo, names from the SSD or the HDD table.
void inn_fill_smart_attribute(const QX_U8* p_data, QX_U8 max_attribute, PSMART_ARRAY pSmartInfo, bool ssd);
// Merges a thresholds sector (512 bytes) into the attributes of @pSmartInfo.
void inn_fill_smart_threshold(const QX_U8* p_data, PSMART_ARRAY pSmartInfo);

// Where the working buffer comes from (zeroed bytes or null); tests replace it to refuse memory.
std::function<void*(size_t)>& inter_SmartAllocator();

}  // namespace qx
