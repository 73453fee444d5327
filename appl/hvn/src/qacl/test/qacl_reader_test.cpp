// The reader in document order against the ordered reader: over every catalogue row, with
// documents as a site writes them and with the faults the ordered reader logs about, the
// two leave the same bytes, give the same result and write the same lines in the same
// order (read_struct takes the first path and falls back to the second where a line is due).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qacl_catalogue.h"
#include "qacl_conversion.h"
#include "qacl_proxy.h"
#include "qacl_sample.h"
#include "qacl_test_env.h"

namespace {

using qacl_test::reverse_attributes;
using qacl_test::take_logs;

// The path of element names from the root down to e ("OpenResp/accountState").
std::string path_of(pugi::xml_node e) {
  std::string p = e.name();
  for (pugi::xml_node n = e.parent(); n && n.type() == pugi::node_element; n = n.parent())
    p = std::string(n.name()) + "/" + p;
  return p;
}

// The first element of each path below root (an array's first entry stands for the rest)
// and the first attribute of each name on those, in document order: one place per field.
void places(pugi::xml_node e, std::vector<pugi::xml_node>& elements,
            std::vector<pugi::xml_attribute>& attributes, std::set<std::string>& seen) {
  if (!seen.insert(path_of(e)).second) return;
  elements.push_back(e);
  for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute())
    if (seen.insert(path_of(e) + "@" + a.name()).second) attributes.push_back(a);
  for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) places(c, elements, attributes, seen);
}
std::vector<pugi::xml_attribute> attributes_below(pugi::xml_node root) {
  std::vector<pugi::xml_node> elements;
  std::vector<pugi::xml_attribute> attributes;
  std::set<std::string> seen;
  places(root, elements, attributes, seen);
  return attributes;
}
std::vector<pugi::xml_node> elements_below(pugi::xml_node root) {
  std::vector<pugi::xml_node> elements;
  std::vector<pugi::xml_attribute> attributes;
  std::set<std::string> seen;
  places(root, elements, attributes, seen);
  elements.erase(elements.begin());  // the message's own element
  return elements;
}
// The element that holds attribute a.
pugi::xml_node owner_of(pugi::xml_node root, pugi::xml_attribute a) {
  for (pugi::xml_attribute x = root.first_attribute(); x; x = x.next_attribute())
    if (x == a) return root;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling())
    if (pugi::xml_node o = owner_of(c, a)) return o;
  return pugi::xml_node();
}

// A text no value form takes: too long for the strings but the longest few, not a number,
// name, bool, hex digit or cipher text, and long enough to make the reader's buffers grow.
const std::string kBad = std::string(320, 'z') + "-!";

// A change to a written document at place k (one attribute or element per field, see
// places); false when the document has no such place.
struct Change {
  const char* name;
  std::function<bool(pugi::xml_node root, size_t k)> apply;
};

bool set_attribute(pugi::xml_node root, size_t k, const char* value) {
  std::vector<pugi::xml_attribute> all = attributes_below(root);
  if (k >= all.size()) return false;
  all[k].set_value(value);
  return true;
}

// Keeps the first `keep` elements of each name under every element: the documents stay
// small, and the arrays of up to that many entries full.
void drop_entries_beyond(pugi::xml_node e, size_t keep) {
  std::map<std::string, size_t> seen;
  for (pugi::xml_node c = e.first_child(); c;) {
    pugi::xml_node next = c.next_sibling();
    if (c.type() == pugi::node_element && ++seen[c.name()] > keep)
      e.remove_child(c);
    else
      drop_entries_beyond(c, keep);
    c = next;
  }
}

// A bad attribute of the name of place k's, before or after it.
bool add_duplicate(pugi::xml_node root, size_t k, bool before) {
  std::vector<pugi::xml_attribute> all = attributes_below(root);
  if (k >= all.size()) return false;
  pugi::xml_node owner = owner_of(root, all[k]);
  (before ? owner.insert_attribute_before(all[k].name(), all[k])
          : owner.insert_attribute_after(all[k].name(), all[k]))
      .set_value("x");
  return true;
}

const Change kChanges[] = {
    {"as written", [](pugi::xml_node, size_t k) { return k == 0; }},
    {"attributes reversed",
     [](pugi::xml_node root, size_t k) {
       if (k != 0) return false;
       reverse_attributes(root);
       return true;
     }},
    {"bad value", [](pugi::xml_node root, size_t k) { return set_attribute(root, k, kBad.c_str()); }},
    {"empty value", [](pugi::xml_node root, size_t k) { return set_attribute(root, k, ""); }},
    {"short bad value", [](pugi::xml_node root, size_t k) { return set_attribute(root, k, "x"); }},
    {"text not UTF-8",
     [](pugi::xml_node root, size_t k) { return set_attribute(root, k, "ab\xC3(cd"); }},
    // Two bad values with the attributes reversed: the lines still come in field order.
    {"two bad values, reversed",
     [](pugi::xml_node root, size_t k) {
       if (!set_attribute(root, k, kBad.c_str()) || !set_attribute(root, k + 2, "x"))
         return false;
       reverse_attributes(root);
       return true;
     }},
    // A second attribute of the same name before the first (read instead of it) or after.
    {"bad duplicate first",
     [](pugi::xml_node root, size_t k) { return add_duplicate(root, k, true); }},
    {"bad duplicate after",
     [](pugi::xml_node root, size_t k) { return add_duplicate(root, k, false); }},
    // One more element of a name: a second single child, an array entry beyond the room.
    {"element repeated",
     [](pugi::xml_node root, size_t k) {
       std::vector<pugi::xml_node> all = elements_below(root);
       if (k >= all.size()) return false;
       all[k].parent().insert_copy_after(all[k], all[k]);
       return true;
     }},
    // A list name no table has: the result is false without a line.
    {"element text unknown",
     [](pugi::xml_node root, size_t k) {
       std::vector<pugi::xml_node> all = elements_below(root);
       if (k >= all.size() || !all[k].text()) return false;
       all[k].text().set("NoSuchName");
       return true;
     }},
};

struct Outcome {
  bool ok = false;
  std::vector<uint8_t> bytes;
  std::vector<std::string> lines;
};

// Reads elem over a buffer that holds another sample, so that what a reader leaves shows.
Outcome read_with(bool (*reader)(void*, const Qacl::StructDesc&, const pugi::xml_node&),
                  const Qacl::CatalogueRow& r, const std::vector<uint8_t>& before,
                  const pugi::xml_node& elem) {
  Outcome o;
  o.bytes = before;
  take_logs();
  o.ok = reader(o.bytes.data(), *r.desc, elem);
  o.lines = take_logs("QACL");
  return o;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l.substr(0, 300) + "\n";
  return s;
}

TEST(QaclReader, DocumentOrderGivesWhatTheOrderedReaderGives) {
  ASSERT_TRUE(Qacl::reads_in_document_order()) << "the XML library's layout was not recognised";
  qacl_test::install_test_key();
  const qacl_test::QaclLevel all_lines(0);
  size_t cases = 0, with_lines = 0;
  for (size_t i = 0; i < Qacl::kCatalogueSize; ++i) {
    const Qacl::CatalogueRow& r = Qacl::catalogue()[i];
    {
      // Every field present: each field has its place.
      std::vector<uint8_t> in(r.desc->size, 0), before(r.desc->size, 0xA5);
      memcpy(in.data(), &r.signo, sizeof r.signo);
      Qacl::fill_sample(*r.desc, in.data(), i + 7, true);
      Qacl::fill_sample(*r.desc, before.data(), i + 99, false);
      pugi::xml_document written;
      EXPECT_TRUE(Qacl::write_struct(written, *r.desc, in.data()));
      drop_entries_beyond(written.first_child(), 3);
      std::string text;
      Qacl::print_xml(written.first_child(), text);
      for (const Change& change : kChanges) {
        for (size_t k = 0;; ++k) {
          pugi::xml_document doc;
          ASSERT_TRUE(doc.load_string(text.c_str()));
          if (!change.apply(doc.first_child(), k)) break;
          SCOPED_TRACE(std::string(r.tag) + ", " + change.name + " at " + std::to_string(k));
          const Outcome ordered = read_with(Qacl::read_struct_ordered, r, before, doc.first_child());
          const Outcome quick = read_with(Qacl::read_struct, r, before, doc.first_child());
          EXPECT_EQ(quick.ok, ordered.ok);
          EXPECT_TRUE(quick.bytes == ordered.bytes)
              << Qacl::first_difference(*r.desc, quick.bytes.data(), ordered.bytes.data());
          // A text that is not UTF-8 is logged once per field and message kind, by whichever
          // reader meets it first.
          if (strcmp(change.name, "text not UTF-8") != 0) {
            EXPECT_EQ(joined(quick.lines), joined(ordered.lines));
          }
          ++cases;
          with_lines += !ordered.lines.empty();
        }
      }
    }
  }
  // The changes reach the lines of every kind of fault, not only documents read cleanly.
  EXPECT_GT(with_lines, cases / 3);
}

}  // namespace
