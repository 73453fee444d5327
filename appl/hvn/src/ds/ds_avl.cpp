// The key index of DS on a balanced search tree of the standard library.
#include "ds_avl.h"

#include <cstring>

#include "doss.h"

int dsAvl_compareInt32(const void* a, const void* b) {
  int32_t x, y;
  // Copied bytewise, so the key may lie at an address that is not aligned for an int32_t.
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return (x > y) - (x < y);  // no overflow, unlike a difference of extreme values
}

int dsAvl_compareText(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// Orders by unsigned bytes from the lowest address: 00 00 00 01 comes before 01 00 00 00, however
// the machine would read them as numbers.
int dsAvl_comparePari(const void* a, const void* b) { return memcmp(a, b, 4); }

dsAvlTree::dsAvlTree(DsKeyOf key, DsKeyCompare compare) : set_(Less{key, compare}) {
  DOSS_ASSERT(key != nullptr && compare != nullptr);
}

void* dsAvlTree::find(const void* key) const {
  if (!key) return nullptr;
  // The Probe overloads of Less let the set search by a bare key, without building an element
  // around it.
  auto it = set_.find(Probe{key});
  return it == set_.end() ? nullptr : *it;
}

bool dsAvlTree::insert(void* element) { return element && set_.insert(element).second; }

void* dsAvlTree::remove(const void* key) {
  if (!key) return nullptr;
  auto it = set_.find(Probe{key});
  if (it == set_.end()) return nullptr;
  void* element = *it;
  set_.erase(it);
  return element;
}

void* dsAvlTree::first() const { return set_.empty() ? nullptr : *set_.begin(); }

void* dsAvlTree::last() const { return set_.empty() ? nullptr : *set_.rbegin(); }

void* dsAvlTree::next(const void* element) const {
  if (!element) return first();
  // Goes by the key and not by the pointer: with keys 3, 7 and 9, the next of 7 is 9 even if 7 has
  // been removed, as long as its key can still be read.
  auto it = set_.upper_bound(Probe{set_.key_comp().key(element)});
  return it == set_.end() ? nullptr : *it;
}

void* dsAvlTree::previous(const void* element) const {
  if (!element) return last();
  auto it = set_.lower_bound(Probe{set_.key_comp().key(element)});
  return it == set_.begin() ? nullptr : *--it;
}

void dsAvlTree::clear(void (*free_element)(void*)) {
  if (free_element)
    for (void* e : set_) free_element(e);
  set_.clear();
}
