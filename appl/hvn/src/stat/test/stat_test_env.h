// The statistics module's tests share one runtime per test process: the runtime started
// under a temporary HVN_ROOT, a MAIN queue, NH and STAT inited and their tasks started
// (not yet given HVN_INIT), a fake run-time clock and console capture.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

extern uint32_t g_fake_now;  // seconds, read by the fake clock
// Runs one console line and returns what it wrote, one entry per line, log-line heads
// (time, level mark, key) removed.
std::vector<std::string> run_console(const std::string& line);
// Waits (up to 5 s) for the supervisor signal on MAIN; 0 when none came.
uint32_t wait_main_signal(const char** task_name);
// HVN_INIT to NH and STAT in supervisor order, each acknowledged.
void start_nh_and_stat();
// After STAT acknowledged HVN_TERM: waits until STAT has taken every signal off its queue,
// so that a period timer that expired just before the stop is freed by STAT, not left in
// the queue when the test program ends (where it would count as a leak).
void wait_stat_queue_idle();
bool contains(const std::vector<std::string>& lines, const std::string& text);
