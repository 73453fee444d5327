// Inside the APPWEB module: the web server's set-up (appweb_server.cpp) as the task
// (appweb_task.cpp) drives it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "hvn_settings.h"
#include "web.h"

int appweb_key();

// Site-record changes this close together give one rebuild of the per-site routes.
extern const hvn::settings::DurationSetting kWebRouteDebounce;

// Holds the recursive web mutex "APPWEB" for a scope: the web UI's work on the store, the
// routes and the web-socket sessions.
class WebLock {
 public:
  WebLock();
  ~WebLock();
  WebLock(const WebLock&) = delete;
  WebLock& operator=(const WebLock&) = delete;
};

// Runs fn with the web mutex released (when this thread holds it once), one such run at a
// time in the process: long work of a web request that must not stop the other sessions.
void appweb_without_web_lock(const std::function<void()>& fn);

// APPWEB task: starts the server on the two ports (every failure is logged, the rest runs).
void appweb_start_appweb(uint16_t http_port, uint16_t https_port);
void appweb_stop_appweb();
bool appweb_running();
// The HTTPS port the server was started with (the entry page and launch files name it).
uint16_t appweb_https_port();
// APPWEB task: rebuilds the per-site routes from the site records now.
void appweb_update_virtual_cvn_accounts();
// APPWEB task: a new TLS context for both secure endpoints' next connections.
void appweb_adjust_ciphers();
// Console output, on the APPWEB task.
void appweb_cmd_conn();
void appweb_cmd_stat();
// APPWEB task, on its session timer: once most of a flood of connections has closed, the
// memory they held goes back to the system.
void appweb_trim_memory();
// No connection is open and the trim has nothing left to do (APPWEB task).
bool appweb_trim_idle();
// A connection came: the sweep runs again if it had stopped (any thread).
void appweb_sweep_wake();

// The byte callback's work: adds n bytes to the direction's remainder and counts every
// whole KiB on its counter (13 received, 14 sent); one atomic step per call.
void appweb_count_bytes(web::Direction d, std::size_t n);
// The peer number of a client address in the per-client rate of log lines.
int32_t appweb_peer_number(const std::string& address);
// Writes the lines of web clients whose second of left-out lines is over; the ms until the
// next such line is due, -1 when none is.
int appweb_flush_lines();
// Registers counters 13 and 14 unless registered.
void appweb_register_counters();
