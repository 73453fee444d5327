// Console: one command table, a tokenizer, a dispatcher and two transports (standard
// input, or one TCP client on the loopback address).
#pragma once
#include <cstddef>
#include <cstdint>

#include "hvn_settings.h"
#include "kxp.h"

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
constexpr int CONSOLE_MAX_ARGS = 10;
constexpr int CONSOLE_LINE_MAX = 160;  // longer input lines are read in pieces

// The longest wait for a task's answer to a status command (also MSGH's own listing).
extern const hvn::settings::DurationSetting kConsoleStatusWait;

void console_init(const char* process_name);
// Adds a command in name order behind the preset entries; a full table drops it.
void console_register_cmd(const char* name, console_handler_t handler, const char* help);
// Pushes a line onto the list that "deftrc" runs (the text is kept, not copied).
void console_add_default_cmd(const char* line);
int console_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void console_puts(const char* text);
// Writes to the TCP client, else to standard output; never waits for the reader. What the
// console task writes (prompt, command output) waits for the reader when it does not take
// it at once and reaches it whole; other writes the reader does not take are dropped and
// counted, and the count is logged once the output flows again.
void console_write(const char* text, size_t len);
// The same for a traced line of the given level: level-7 lines (console output) of any
// task while a console command runs are kept like the console task's own.
void console_write_line(int level, const char* text, size_t len);
// Standard output was replaced (dup2): look at what it is again before the next write.
void console_reset_output();
// Writes buffered redirection and trace output to their files.
void console_flush();
// With a line: runs its first command once and returns 1. With NULL: the interactive
// console on standard input, until the process stops.
int console_exec(const char* line, const char* console_name);
// Splits a command in place into argv (at most max_args words; quotes group words, a
// ";" ends the command). Returns argc.
int console_tokenize(char* cmd, char** argv, int max_args);
// Serves one TCP client at a time on 127.0.0.1; returns only on failure or stop.
int console_tcp_server(int port, const char* console_name);
// Binds the console's listening socket; -1 when the port cannot be had (errno set).
int console_tcp_listen(int port);
int console_tcp_serve(int listen_fd, const char* console_name);

// Redirection: level-7 lines and console_printf output of every thread go into the
// file until stopped; the caller owns the console meanwhile. 1 opened, 0 failed.
int console_redirect_start(const char* path);
// The same for a file that must not exist yet (created 0640, no symbolic link).
int console_redirect_start_new(const char* path);
void console_redirect_stop();
void console_redirect_write(const char* text);
// Used by the log: writes a level-7 line into the open redirection; false when none.
bool console_redirect_line(const char* line, size_t len);

// Shared dispatcher of a module's sub-commands; argv[0] is the sub-command word (a module
// command passes argc - 1, argv + 1). The first of the table's first 130 entries with a
// handler whose name begins with the word (case-sensitive) runs, with argv[0] replaced by
// its full name. No word: 0; a missing word or none that matches: 1, nothing written;
// else the handler's r mapped to 0 for 0, -r for a negative and r + 1 for a positive r.
int console_subcmd_dispatch(int argc, char** argv, const console_subcmd_t* table);
// "    > <prefix> <name>  <help>" (or "<name>  <help>" without a prefix) for every entry
// with a handler and a help text, as level-7 lines.
void console_subcmd_help(const char* prefix, const console_subcmd_t* table);
// A module command with sub-commands: with more than its own name it dispatches the rest
// (a word that names no sub-command writes nothing); alone it writes the title with
// console_printf and the table's help.
void console_subcmd_command(int argc, char** argv, const console_subcmd_t* table,
                            const char* title);

// A task's control command ("qc start", "qc status"): each word sends its signal to the
// task's queue; a word that waits (a status listing) holds the console until the task posts
// the command's semaphore after its listing, at most the console_status_wait duration.
struct console_task_word_t {
  const char* name;  // matched whole, without regard to case; NULL ends the table
  const char* help;  // its usage line: "  <command> <name, 16 wide><help>"
  uint32_t signo;
  bool waits;
};
struct console_task_cmd_t {
  const char* name;              // the command, as its usage lines spell it
  const char* title;             // the usage's title line
  const char* task;              // named when it does not answer
  XsId_t* sem;                   // the command's semaphore, made at module init
  void (*send)(uint32_t signo);  // sends a word's signal to the task's queue
  const console_task_word_t* words;
};
// Exactly one argument that names a word sends it; anything else writes
// "usage: <argv[0]> [cmd]" and the usage, the command alone the usage only.
void console_task_command(int argc, char** argv, const console_task_cmd_t& cmd);
// An empty line, the title, one line per word and an empty line, with console_printf.
void console_task_usage(const console_task_cmd_t& cmd);
// Number of console writes dropped because the reader did not take them (or was gone).
unsigned long console_dropped();
