// The workbook of one sensor's reading history (sensor_log), as a download package holds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "downloads/sensor_excel.h"

namespace sqlet {
class Pool;
}

namespace downloads {

// Whether readings of a sensor of this type go into its workbook: "soil-sensor",
// "air-sensor" and "wq-sensor". Other sensors get a workbook with the heading row only.
bool ExportedSensorType(std::string_view type);

// Writes the workbook of sensor zorid at path. Columns: "created" (heading "更新时间") and every
// key found in the readings' props (heading: the key itself), in byte order of the keys. Then
// one row per reading in `created` order: "created" as local "2024-05-01 08:30:00" text, the
// readings by SensorCellText; a reading missing from a row leaves its cell empty.
//
// The history is read twice (keys, then rows) inside one transaction, so both reads see the
// same rows however many readings arrive meanwhile; neither read keeps more than one row in
// memory. Raises on a database failure, on props that are not a JSON object (SQL NULL and
// unreadable text included; JSON null counts as no readings), and on a write failure (then no
// file is left at path).
void SensorWorkbook(sqlet::Pool& db, int64_t zorid, std::string_view type, const std::string& path,
                    uint32_t rows_per_sheet = kSheetRowLimit);

}  // namespace downloads
