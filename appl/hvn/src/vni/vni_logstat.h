// Event log and statistics requests: paging through and clearing the event log, the list of
// statistic counters, one occurrence counter's history, and resetting sums. The min/max
// requests find no counter: this system registers occurrence counters only.
// QAXI task, under the VNI mutex.
#pragma once

namespace Vni {

class Request;

void RequestGetEventLogBuffer(Request& r);
void RequestDeleteEventLogBuffer(Request& r);
void RequestGetSysStatisticConfig(Request& r);
void RequestGetSysStatisticOccurrence(Request& r);
void RequestGetSysStatisticMinMax(Request& r);
void RequestGetSysStatisticMinMaxRecord(Request& r);
void RequestGetSysStatisticMinMaxSummary(Request& r);
void RequestResetSysStatistic(Request& r);

}  // namespace Vni
