// The QACL task: the one thread that owns the site protocol state. It takes the request
// signals of the other tasks, QCM's answers and indications, the supervisor's and the
// console's commands from the queue "QACL", one at a time, and frees each.
#pragma once
#include <cstdint>

namespace Qacl {

enum class QaclTaskStatus_t : int32_t { STOPPED = 0, STARTING = 1, STARTED = 2, STOPPING = 3 };
const char* to_string(QaclTaskStatus_t status);

// Sets the status (an unchanged one does nothing) and returns it; STARTED acknowledges
// HVN_INIT and STOPPED acknowledges HVN_TERM to MAIN, whoever caused the change.
QaclTaskStatus_t change_task_status(QaclTaskStatus_t status);
[[nodiscard]] bool is_task_status(QaclTaskStatus_t status);

// True when every QACL signal number 0x600 to 0x6B4 has a name; logs each one without.
[[nodiscard]] bool runtime_check();

// HVN_INIT / QACL_START_CMD and HVN_TERM / QACL_STOP_CMD; the name is for log lines.
void process_start_command(const char* signal_name);
void process_stop_command(const char* signal_name);
// The status dump of "qacl status" (console lines).
void print_status();
// Handles one received signal (the loop frees it afterwards).
void handle_signal(void* sig);

}  // namespace Qacl

// Entry of the task "QACL".
void qacl_task(void* arg);
