// The task frame: the receive loop of a module task, the length check and typed cast of
// every signal it takes, its log lines for a signal too short, unknown or refused, and
// the supervisor's answers, all driven by the module's table of signals.
//
// How a module adopts it:
//  1. One row a signal (or range of signals): `dossRow<on_x>(SIGNO)`. The handler takes
//     the signal's structure (`void on_x(const XReq_t&)`), or `DossSignalOwned<XReq_t>`
//     when it keeps, forwards or re-arms the signal, or nothing. The least length is the
//     structure's size unless `.min(n)`; `.upto(LAST)` makes a range, `.say("rcv X sig")`
//     logs the arrival (level normal), `.anytime()` lets the row through a closed gate,
//     `.whole<L>()` also checks the length that the signal's head declares.
//  2. One DossTask: the module's log key and queue, its rows and its own texts for a
//     signal too short (values: number, length; or the length alone), unknown and refused
//     by the gate (values: number, then the text's own constants). Each text's conversions
//     are checked at compile time against the values the frame passes; a text left out
//     logs nothing.
//     A module that is "not started" at times gives `open`, and `refused` for what else a
//     refused signal needs (an answer to a client); `gate_known_only` leaves an unknown
//     signal to the unknown text.
//  3. The task body calls dossTaskRun(task). A task with a loop of its own (epoll, a lock
//     around each signal) takes each signal with dossTaskReceive or its own wait and hands
//     it to dossTaskHandle.
//  An HVN_INIT or HVN_TERM row whose handler returns DossAck::now is answered by the frame
//  (HVN_INIT_ACK or HVN_TERM_ACK to MAIN, after the module's answer text); a module that
//  answers later (when its sessions have closed) calls dossTaskAnswer then.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>

#include "doss.h"

using DossSignalPtr = std::unique_ptr<void, DossSignalDeleter>;
template <class T>
using DossSignalOwned = std::unique_ptr<T, DossSignalDeleter>;

// The signal as a T when it holds `need` bytes of one (all of it unless told), else NULL:
// a look at a part that a sender may leave out, or at a signal that no row has checked.
template <class T>
const T* dossSignalAs(const void* sig, size_t need = sizeof(T)) {
  return dossSignalLength(sig) >= need ? static_cast<const T*>(sig) : nullptr;
}

// What a handler of HVN_INIT or HVN_TERM asks of the frame.
enum class DossAck { none, now };

namespace doss_task_detail {

// Whether every printf conversion of fmt takes the value of its place in kinds ('u': an
// unsigned int, 'z': a size_t, 's': a text) and fmt has no more conversions than values.
consteval bool format_fits(const char* fmt, const char* kinds, size_t count) {
  size_t used = 0;
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (used >= count) return false;
    const char kind = kinds[used++];
    const bool sized = *p == 'z';
    if (sized) ++p;
    if (sized != (kind == 'z')) return false;
    const char c = *p;
    if (kind == 's' ? c != 's'
                    : !(c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o'))
      return false;
  }
  return true;
}

inline void text_does_not_fit_its_values() {}  // not constant: a text that does not fit stops the build

// The structure a function of one pointer argument reads.
template <class F>
struct PointedTo;
template <class R, class T>
struct PointedTo<R (*)(const T*)> {
  using type = T;
};

}  // namespace doss_task_detail

// A log text of a module with the level it is logged at. The texts are printf formats;
// the frame passes the signal's number first.
struct DossShortText {  // (number, length), or (length) for a text whose first value is %zu
  int level = 0;
  const char* fmt = nullptr;
  bool length_only = false;
  constexpr DossShortText() = default;
  consteval DossShortText(int lvl, const char* f)
      : level(lvl),
        fmt(f),
        length_only(!doss_task_detail::format_fits(f, "uz", 2) &&
                    doss_task_detail::format_fits(f, "z", 1)) {
    if (!length_only && !doss_task_detail::format_fits(f, "uz", 2))
      doss_task_detail::text_does_not_fit_its_values();
  }
};
struct DossSignoText {  // (number, then up to four constants of the text)
  int level = 0;
  const char* fmt = nullptr;
  uint32_t extra[4] = {};
  constexpr DossSignoText() = default;
  template <class... E>
  consteval DossSignoText(int lvl, const char* f, E... e)
      : level(lvl), fmt(f), extra{static_cast<uint32_t>(e)...} {
    static_assert(sizeof...(E) <= 4);
    if (!doss_task_detail::format_fits(f, "uuuuu", 1 + sizeof...(E)))
      doss_task_detail::text_does_not_fit_its_values();
  }
};
struct DossAnswerText {  // (the answer's name, "MAIN")
  int level = 0;
  const char* fmt = nullptr;
  constexpr DossAnswerText() = default;
  consteval DossAnswerText(int lvl, const char* f) : level(lvl), fmt(f) {
    if (!doss_task_detail::format_fits(f, "ss", 2))
      doss_task_detail::text_does_not_fit_its_values();
  }
};

// One row of a task's table: the signal numbers first to last, the least length (from
// the number on) its handler reads, the typed handler, and the arrival text.
struct DossTaskRow {
  uint32_t first = 0, last = 0;
  size_t min_length = sizeof(uint32_t);
  DossAck (*call)(DossSignalPtr& sig) = nullptr;
  bool owns = false;  // the handler takes the signal over
  const char* text = nullptr;
  bool always = false;
  // The whole length the signal's head declares (a body of varying length), checked as
  // the least length is; NULL: the least length is all.
  size_t (*declared)(const void* sig) = nullptr;

  constexpr DossTaskRow upto(uint32_t l) const {
    DossTaskRow r = *this;
    r.last = l;
    return r;
  }
  constexpr DossTaskRow min(size_t n) const {
    DossTaskRow r = *this;
    r.min_length = n;
    return r;
  }
  constexpr DossTaskRow say(const char* t) const {
    DossTaskRow r = *this;
    r.text = t;
    return r;
  }
  constexpr DossTaskRow anytime() const {
    DossTaskRow r = *this;
    r.always = true;
    return r;
  }
  // L: the whole length of the signal from its head (`size_t L(const T*)`).
  template <auto L>
  constexpr DossTaskRow whole() const {
    DossTaskRow r = *this;
    r.declared = [](const void* sig) -> size_t {
      using T = typename doss_task_detail::PointedTo<decltype(L)>::type;
      return L(static_cast<const T*>(sig));
    };
    return r;
  }
};

namespace doss_task_detail {

template <class F>
struct Handler;
template <class R>
struct Handler<R (*)()> {
  using type = DossSignal_t;
  static constexpr int kind = 0;
};
template <class R, class T>
struct Handler<R (*)(T&)> {
  using type = std::remove_const_t<T>;
  static constexpr int kind = 1;
};
template <class R, class T>
struct Handler<R (*)(DossSignalOwned<T>)> {
  using type = T;
  static constexpr int kind = 2;
};

template <auto F>
DossAck call(DossSignalPtr& sig) {
  using H = Handler<decltype(F)>;
  using T = typename H::type;
  auto run = [&] {
    if constexpr (H::kind == 0)
      return F();
    else if constexpr (H::kind == 1)
      return F(*static_cast<T*>(sig.get()));
    else
      return F(DossSignalOwned<T>(static_cast<T*>(sig.release())));
  };
  if constexpr (std::is_same_v<decltype(run()), DossAck>)
    return run();
  else
    return run(), DossAck::none;
}

}  // namespace doss_task_detail

// The row of one signal for handler F, whose parameter names the signal's structure.
template <auto F>
constexpr DossTaskRow dossRow(uint32_t signo) {
  using H = doss_task_detail::Handler<decltype(F)>;
  DossTaskRow r;
  r.first = r.last = signo;
  r.min_length = sizeof(typename H::type);
  r.call = &doss_task_detail::call<F>;
  r.owns = H::kind == 2;
  return r;
}

// A task whose signals another task may run on its own thread while this one is idle (see
// dossTaskTryInline); dossTaskRun holds mu around each signal it handles.
struct DossTaskInline {
  std::mutex mu;
  bool running = false;  // dossTaskRun is in its loop
  uint64_t handled = 0;  // items taken from the queue and handled by the task
};

struct DossTask {
  const int* key = nullptr;  // the module's log key (set at its init)
  XqId_t* queue = nullptr;   // the module's queue
  std::span<const DossTaskRow> rows;
  std::span<const DossTaskRow> more_rows;  // a second table, from another file
  DossShortText too_short;
  DossSignoText unknown;
  // The gate: while open() is false only the rows marked anytime are handled; any other
  // signal gets the text refused, then the call refused_also.
  bool (*open)() = nullptr;
  DossSignoText refused;
  void (*refused_also)(void* sig) = nullptr;
  bool gate_known_only = false;
  bool say_before_check = false;  // arrival text before the length check
  // The supervisor's answers: the task's name in them, the texts logged before each,
  // and whether the received signal carries the answer back (when long enough).
  const char* name = nullptr;
  DossAnswerText init_answer, term_answer;
  bool answer_in_received = false;
  // Milliseconds the receive waits at most (due log summaries); NULL or < 0: no limit.
  int (*wait_ms)() = nullptr;
  // Set: dossTaskTryInline may run the task's signals on the sender's thread.
  DossTaskInline* inline_gate = nullptr;
};

// The next signal of the task's queue; NULL only when the task or the process stops.
DossSignalPtr dossTaskReceive(const DossTask& task);
// Checks, logs and runs one signal; the frame frees it unless its handler took it over.
void dossTaskHandle(const DossTask& task, DossSignalPtr sig);
// As dossTaskHandle, for a signal the caller keeps: no row of the task may take it over.
void dossTaskHandleBorrowed(const DossTask& task, void* sig);
// dossTaskReceive and dossTaskHandle until the task or the process stops.
void dossTaskRun(const DossTask& task);
// Handles the signal at once on the caller's thread, as the queue's task would, when that
// task runs dossTaskRun with an inline gate and is idle: nothing waits in its queue and it
// handles no signal. The task then has handled everything sent to it before, so the order
// of each sender's signals is kept, and it is not woken. false: nothing done (the caller
// sends the signal as usual).
[[nodiscard]] bool dossTaskTryInline(XqId_t queue, void* sig);
// Logs the task's answer text and sends the answer (HVN_INIT_ACK or HVN_TERM_ACK) to MAIN,
// in the received signal when the task says so and it is long enough.
void dossTaskAnswer(const DossTask& task, uint32_t ack, DossSignalPtr received = nullptr);
