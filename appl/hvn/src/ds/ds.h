// Module DS: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include <cstdint>

#include "kxp.h"

extern XqId_t ds_queue;

// DS's task record: its own queue and the queues it talks to, copied at init.
struct DsTaskRecord_t {
  const char* name;
  uint8_t priority;
  uint32_t stack_size;
  XqId_t ds_queue;
  XqId_t qacl_queue;
  XqId_t nh_queue;
  XqId_t rh_queue;
};
extern DsTaskRecord_t ds_task_record;

void dsInit();
void dsStart();
