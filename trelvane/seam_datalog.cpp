// Placeholder of the data-log sampling until its module replaces this file: no data
// line is written. It must never touch a data log.
#include "trelvane/engine_seams.h"

void LogData(int d) { (void)d; }

void DataLogInit() {}
