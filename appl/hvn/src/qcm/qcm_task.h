// The session task QCM: one thread waits in one epoll set on its queue and on every
// session's socket, answers the start, send and close requests, drives the sessions and
// frees closed ones. It holds the TLS client context of every site session and rebuilds
// it when the security level or the cipher suites change.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "kxp.h"
#include "nh.h"
#include "qcm_connection.h"
#include "qcm_signal.h"
#include "stat.h"

class SpyPeerRate;

extern XqId_t qcm_queue;  // queue "QCM", read only by the QCM task

// Module entries (module table).
void qcm_init();
void qcm_start();

enum QcmTaskStatus : int32_t {
  QCM_TASK_STOPPED = 0,
  QCM_TASK_STARTING = 1,
  QCM_TASK_STARTED = 2,
  QCM_TASK_STOPPING = 3,
};
const char* qcm_task_status_to_string(int32_t status);

// State of the task. Everything but the queue, key and semaphore belongs to the QCM task.
struct QcmTaskState {
  int key = -1;              // log key "QCM"
  XsId_t cmd_sem = nullptr;  // "QCM_cmd", posted after a status dump
  int32_t status = QCM_TASK_STOPPED;
  int epoll_fd = -1;
  qcm_session_map* connections2 = nullptr;       // live sessions
  qcm_session_map* connections_trash = nullptr;  // closed, freed at the end of the pass
  SSL_CTX* ssl_ctx = nullptr;
  char* tls12_ciphers = nullptr;  // QCM_CIPHER_TEXT_SIZE bytes each, guarded heap
  char* tls13_ciphers = nullptr;
  int32_t security_level = 0;
  StatHandle_t counter_received = nullptr;  // counter 11, KiB received
  StatHandle_t counter_sent = nullptr;      // counter 12, KiB sent
  int32_t session_counter = 0;              // last session identifier given
  uint32_t received_rest = 0;               // bytes not yet counted in a KiB counter
  uint64_t received_total = 0;              // bytes received over all sessions
  uint32_t sent_rest = 0;
  // Received bytes searched for a NUL, over all sessions (read by tests and the console).
  std::atomic<uint64_t> scanned_total{0};
  // Times a session registered write interest, waiting for its socket to take bytes
  // (read by tests).
  std::atomic<uint64_t> write_waits{0};
  std::vector<int32_t> flush_ids;  // sessions with flush_pending set, in the order queued
  XtId_t task{};
};
extern QcmTaskState qcm_state;

// The lines that one site's reads and events can cause, each limited per site.
enum QcmSiteLine : int {
  QCM_LINE_EVENT,
  QCM_LINE_READ,
  QCM_LINE_READ_DONE,
  QCM_LINE_PAUSED,
  QCM_LINE_RESUMED,
  QCM_LINE_SSL_ERROR,
  QCM_LINE_COUNT
};
SpyPeerRate& qcm_site_lines();

void qcm_task(void* arg);
void qcm_handle_signal();
// Writes what was queued on idle sessions since the last call (before the task waits).
void qcm_flush_sends();
void qcm_handle_network_event(qcm_connection_t* s, uint32_t read, uint32_t write, uint32_t error);
void qcm_task_set_sslctx();
void qcm_task_remove_ciphers();
void qcm_nh_register();
void qcm_nh_deregister();
int qcm_nh_NTF_sys_cb(const NhEvent_t* event);
int32_t qcm_change_task_status(int32_t status);
void qcm_print_status();
void qcm_cmd(int argc, char** argv);
void qcm_cmd_usage();

// Counts n bytes received (counter 11) or sent (counter 12) in whole KiB.
void qcm_count_received(int n);
void qcm_count_sent(int n);
// Starts a session's connect time limit (setting qcm_connect_timeout).
void qcm_start_connect_timer(qcm_connection_t* s);
