/*
 * Starts the task modules with dsInit last, because its task record must hold the queues that
 * qaclInit, nhInit and rhInit set up, then compares the record with those queues.
 */
#include <gtest/gtest.h>

#include "ds.h"
#include "libvane.h"
#include "nh.h"
#include "qacl.h"
#include "rh.h"

TEST(DsInit, CopiesTheQueuesOfQaclNhAndRh) {
  libvane_init("hvn", nullptr, 1, 0, 0);
  qaclInit();
  nhInit();
  rhInit();
  dsInit();
  ASSERT_NE(ds_queue, nullptr);
  EXPECT_EQ(ds_task_record.ds_queue, ds_queue);
  EXPECT_EQ(ds_task_record.qacl_queue, qacl_queue);
  EXPECT_EQ(ds_task_record.nh_queue, nh_queue);
  EXPECT_EQ(ds_task_record.rh_queue, rh_queue);
  EXPECT_NE(qacl_queue, nullptr);
  EXPECT_NE(nh_queue, rh_queue);
  EXPECT_STREQ(ds_task_record.name, "DS");
  EXPECT_EQ(ds_task_record.priority, 30);
}
