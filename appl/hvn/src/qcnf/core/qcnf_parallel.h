// Work of the store that is split over helper threads: the encipherment of the PP side
// tables (while the caller holds "qcnfs", so the tables do not change meanwhile), the
// rendering of the PP lines of a save, and the two takers of a save's bytes, its digest
// and its file. Every piece of work touches
// only its own records.
#pragma once
#include <cstddef>
#include <functional>
#include <thread>

// Runs work(begin, end) over the items [0, n), chunk items at a time, on the calling
// thread and on up to 7 helper threads (fewer for little work, none when no thread can
// be started). Helpers run at normal priority whatever the caller's real-time class.
void qcnf_parallel_for(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& work);
// Starts `fn` on a helper thread at normal priority into `out`; false when no thread can be
// started (then nothing runs).
bool qcnf_parallel_start(const std::function<void()>& fn, std::thread& out);
// Makes the items [0, n) on up to 8 helper threads, at most `window` items ahead of the one
// consumed, and consumes each in order on the calling thread, so that at most `window`
// made items wait at any time. When no thread can be started the caller makes each item
// right before it consumes it.
void qcnf_parallel_ordered(size_t n, size_t window, const std::function<void(size_t)>& make,
                           const std::function<void(size_t)>& consume);
