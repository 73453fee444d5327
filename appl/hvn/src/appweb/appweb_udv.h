// The users/devices grid of the web UI: one prepared JSON row per PP record (a device with
// its user, a device alone or a user alone), each logged-in session's filtered and sorted
// view of the rows as row indexes, and the filter and sort languages of the grid. Everything
// here runs under the web mutex.
#pragma once
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appweb_ws.h"
#include "appweb_ws_object.h"

struct QcnfPp_t;

// ---------------------------------------------------------------- the object "udv"

extern const WsMember wsUdvMembers[];
extern const size_t wsUdvMemberCount;

// The row key of a record: PPN x 65536 + UID (0 for an absent part).
uint32_t udv_key(uint32_t ppn, uint32_t uid);
void encode_user_dev_data(json_t* object, const QcnfPp_t& record);
// A user/device object into a record: "idx" 0 for a new row, else exactly the stored record
// of that key is loaded first (false when there is none); false at a member missing or of
// the wrong type, an unknown enumeration text or a relation text that cannot be stored. A text
// too long for its field is named in *too_long (ws_decode_members).
bool decode_user_dev_data(const json_t* object, QcnfPp_t* record,
                          const WsMember** too_long = nullptr);
// The compact text of a record's object, as a row keeps it.
std::string udv_row_text(const QcnfPp_t& record);

// ---------------------------------------------------------------- rows, filters, sorts

// The value text after the first occurrence of pattern in a compact JSON text: a string's
// contents (ended by a quote after an even number of backslashes; an escaped quote or
// backslash becomes the character, other escapes stay) or the text up to the next ",", "}" or "]";
// "" when none, or over 511 bytes.
std::string json_text_value(std::string_view text, std::string_view pattern);

enum class UdvOp : uint8_t {
  kEq,
  kNeq,
  kGt,
  kGte,
  kLt,
  kLte,
  kContains,
  kNotContains,
  kEndsWith,
  kStartsWith,
  kIsNull,
  kIsNotNull,
  kIsEmpty,
  kIsNotEmpty,
  kOther,
};
struct UdvTerm {
  bool valid = false;   // without a string field and operator, or a usable value: lets rows in
  std::string pattern;  // "\"<first 10 characters of the field>\":"
  UdvOp op = UdvOp::kOther;
  std::string value;
};
struct UdvElement {
  bool group = false;
  bool groupAnd = false;       // a group whose "logic" is exactly "and"
  std::vector<UdvTerm> terms;  // one for a term
};
// A filter compiled once: the "filters" array's elements and how they are joined.
struct UdvFilter {
  bool all = true;  // the top level joins with "and"
  std::vector<UdvElement> elements;
};
// Compiles a "filters" array; nullopt when it holds more terms than one request may ask for.
std::optional<UdvFilter> udv_filter_compile(const json_t* filters, bool all);
bool udv_filter_term_excludes(std::string_view row, const UdvTerm& term);
bool udv_filter_excludes(std::string_view row, const UdvFilter& filter);

// A session's sort: the field's pattern and the direction, from the "sort" array's text.
struct UdvSort {
  std::string pattern;  // empty: no order
  bool ascending = true;
};
UdvSort udv_sort_of(std::string_view sort_text);
// Sorts the whole view by the rows' values of the sort field (equal values keep their order).
void udv_view_sort(std::vector<uint32_t>& view, const UdvSort& sort);
// Moves the entry at position to its place in an otherwise sorted view; the new position.
size_t udv_view_place(std::vector<uint32_t>& view, size_t position, const UdvSort& sort);

// The view of one session: row indexes in display order (4 bytes a row) with the filter and
// sort it was made with.
struct WsUdvView {
  std::vector<uint32_t> indexes;
  // Ascending, so that a row's place is found by a binary search: true after a rebuild,
  // false once sorted or once a row entering the filter is appended behind a higher one.
  bool rowOrder = true;
  std::optional<std::string> filterText;  // the "filters" array as sent; none: no filter
  bool filterAnd = false;
  std::optional<std::string> sortText;
  std::optional<UdvFilter> filter;  // compiled from filterText
  UdvSort sort;
};

// The server-wide rows: their texts and keys.
const std::vector<std::string>& udv_rows();
size_t udv_rows_build();
void udv_rows_free();
// The index of the row of key, -1 when none.
int64_t udv_row_find(uint32_t key);

// ---------------------------------------------------------------- pushes

// The store changed the PP records of these ids (a notification's device and user, and
// the partners they name): the rows of every record touched follow the store (deleted,
// changed, then added), and each session with a view gets the events that keep its view in
// step, but the originator's session (0: none).
void udv_rows_changed(uint32_t ppn, uint32_t dev_uid, uint32_t uid, uint32_t usr_ppn,
                      web::SocketId origin);
