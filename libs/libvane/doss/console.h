// Console: one command table, a tokenizer, a dispatcher and two transports (standard
// input, or one TCP client on the loopback address).
#pragma once
#include <cstddef>

using console_handler_t = void (*)(int argc, char** argv);
struct console_cmd_t {
  const char* name;
  console_handler_t handler;
  const char* help;
};
// Sub-command table of a module command; ends with an entry whose name is NULL.
struct console_subcmd_t {
  const char* name;
  const char* help;
  int (*handler)(int argc, char** argv);
};

constexpr int CONSOLE_MAX_CMDS = 99;
constexpr int CONSOLE_MAX_ARGS = 32;

void console_init(const char* process_name);
void console_register_cmd(const char* name, console_handler_t handler, const char* help);
int console_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void console_write(const char* text, size_t len);
void console_flush();
// Runs one line (";" separates commands) when given; with NULL runs the interactive
// console on standard input until end of input or stop.
int console_exec(const char* line, const char* console_name);
// Splits a command in place into argv; quotes group words. Returns argc.
int console_tokenize(char* cmd, char** argv, int max_args);
// Serves one TCP client at a time on 127.0.0.1; returns only on failure or stop.
int console_tcp_server(int port, const char* console_name);
// Binds the console's listening socket; -1 when the port cannot be had (errno set).
int console_tcp_listen(int port);
int console_tcp_serve(int listen_fd, const char* console_name);
int console_redirect_start(const char* path);
void console_redirect_stop();
// Shared dispatcher of a module's sub-commands: prints the help for "?" or an unknown
// word, otherwise runs the sub-command with argv shifted by one.
int console_subcmd_dispatch(const console_subcmd_t* table, int argc, char** argv);
void console_subcmd_help(const console_subcmd_t* table, const char* cmd);
// Number of console writes dropped because the reader did not take them.
unsigned long console_dropped();
