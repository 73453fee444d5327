// Work of the store that is split over helper threads: the encipherment of the PP side
// tables (while the caller holds "qcnfs", so the tables do not change meanwhile), the copy
// and rendering of the PP lines of a save (each slice copied in holds of its own), and the
// two halves of a save's output, its digest and its file. Every piece of work touches
// only its own records.
#pragma once
#include <cstddef>
#include <functional>

// Runs work(begin, end) over the items [0, n), chunk items at a time, on the calling
// thread and on up to 7 helper threads (fewer for little work, none when no thread can
// be started). Helpers run at normal priority whatever the caller's real-time class.
void qcnf_parallel_for(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& work);
// Runs `first` on a helper thread and `second` on the calling thread, and returns when both
// are done; when no thread can be started the caller runs both, `second` first.
void qcnf_parallel_pair(const std::function<void()>& first, const std::function<void()>& second);
