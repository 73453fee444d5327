// The key index of DS (`dsAvlTree`): elements kept in the order of a key that lies inside
// each element (where `key` finds it). The tree holds pointers only; it never copies a key
// or an element. A key must not change while its element is in the tree: re-keying is a
// removal, the change, and an insertion. DS task only (the console reads under "DS").
#pragma once
#include <cstdint>
#include <set>

// Compares two keys given by their addresses: negative, 0 or positive.
using DsKeyCompare = int (*)(const void* a, const void* b);
// The address of an element's key.
using DsKeyOf = const void* (*)(const void* element);
int dsAvl_compareInt32(const void* a, const void* b);  // signed 32-bit words
int dsAvl_compareText(const void* a, const void* b);   // NUL-terminated texts (strcmp)
int dsAvl_comparePari(const void* a, const void* b);   // 4 bytes, raw

class dsAvlTree {
  struct Probe {
    const void* key;
  };
  struct Less {
    using is_transparent = void;
    DsKeyOf key;
    DsKeyCompare compare;
    bool operator()(const void* a, const void* b) const { return compare(key(a), key(b)) < 0; }
    bool operator()(Probe a, const void* b) const { return compare(a.key, key(b)) < 0; }
    bool operator()(const void* a, Probe b) const { return compare(key(a), b.key) < 0; }
  };
  using Set = std::set<void*, Less>;

 public:
  dsAvlTree(DsKeyOf key, DsKeyCompare compare);
  dsAvlTree(const dsAvlTree&) = delete;
  dsAvlTree& operator=(const dsAvlTree&) = delete;

  // The element whose key compares equal, NULL when none.
  void* find(const void* key) const;
  // false, and the tree unchanged, when an element with an equal key is in it already.
  [[nodiscard]] bool insert(void* element);
  // The element removed (not freed), NULL when no key compares equal.
  void* remove(const void* key);
  // The elements in key order: first and last, NULL when empty; next and previous of an
  // element's key, NULL after the last and before the first (no wrap).
  void* first() const;
  void* last() const;
  void* next(const void* element) const;
  void* previous(const void* element) const;
  int32_t count() const { return static_cast<int32_t>(set_.size()); }
  // Empties the tree; the elements are kept, or handed to free_element one by one.
  void clear(void (*free_element)(void*) = nullptr);

  Set::const_iterator begin() const { return set_.begin(); }
  Set::const_iterator end() const { return set_.end(); }

 private:
  Set set_;
};
