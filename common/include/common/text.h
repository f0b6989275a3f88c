// Texts of records read from a document, and lists of such records, kept without one heap
// allocation per text.
//
// A `Text` is immutable. It either owns a copy of its bytes or borrows them from the
// `TextStore` of the `RecordList` that holds its record. Only a list's reader makes borrowed
// texts; a text copied or moved anywhere else becomes its own copy, and a list moved elsewhere
// takes its store along. So no text ever outlives the bytes it shows.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/copy_bytes.h"

namespace vondrel {

class TextStore;

class Text {
 public:
  Text() noexcept = default;
  Text(std::string_view text) { own(text); }
  Text(const char* text) : Text(std::string_view(text)) {}
  Text(const std::string& text) : Text(std::string_view(text)) {}
  Text(const Text& other) : Text(other.view()) { validUtf8_ = other.validUtf8_; }
  // Steals an owned text; a borrowed one is copied, since its store stays where it was.
  Text(Text&& other) noexcept;
  Text& operator=(const Text& other);
  Text& operator=(Text&& other) noexcept;
  ~Text() { release(); }

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  // Whether the bytes are known to be valid UTF-8 (true for every text a JSON reader kept).
  bool knownValidUtf8() const noexcept { return validUtf8_ != 0; }
  bool empty() const noexcept { return size_ == 0; }
  std::string str() const { return std::string(view()); }

  // One comparison for each kind of text a caller holds, so that none needs a conversion.
  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& text, std::string_view other) noexcept { return text.view() == other; }
  friend bool operator==(const Text& text, const std::string& other) noexcept { return text.view() == other; }
  friend bool operator==(const Text& text, const char* other) noexcept { return text.view() == other; }
  friend std::ostream& operator<<(std::ostream& out, const Text& text);

 private:
  friend class TextStore;
  void own(std::string_view text);
  // Becomes what `other` showed (stealing owned bytes, copying borrowed ones) and empties it.
  void take(Text& other) noexcept;
  void release() noexcept {
    if (owned_) delete[] data_;
  }

  // Sixteen bytes, so that records of several texts stay small.
  const char* data_ = nullptr;
  std::size_t size_ : 62 = 0;
  std::size_t owned_ : 1 = 0;
  std::size_t validUtf8_ : 1 = 0;
};
static_assert(sizeof(Text) == 16);

// The bytes that the texts of one list borrow: one block, filled front to back.
class TextStore {
 public:
  TextStore() = default;
  // A copy starts empty: the texts copied with its list own their bytes.
  TextStore(const TextStore&) noexcept {}
  TextStore& operator=(const TextStore& other) noexcept;
  // The block moves with its texts' list; the store moved from is left empty.
  TextStore(TextStore&& other) noexcept
      : block_(std::move(other.block_)), used_(std::exchange(other.used_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}
  TextStore& operator=(TextStore&& other) noexcept {
    block_ = std::move(other.block_);
    used_ = std::exchange(other.used_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  // One block of `bytes` for the texts to come, made before the first `keep`; pages of it that
  // are never written cost no memory.
  void reserve(std::size_t bytes);
  // Makes `out` show `text`, which must be valid UTF-8 (as a JSON reader's strings are):
  // borrowed from the block while it has room, else its own copy.
  void keep(std::string_view text, Text& out) {
    out.release();
    out.validUtf8_ = 1;
    if (text.size() > capacity_ - used_) {
      out.own(text);
      return;
    }
    char* const at = block_.get() + used_;
    copyBytes(at, text.data(), text.size());
    used_ += text.size();
    out.data_ = text.empty() ? nullptr : at;
    out.size_ = text.size();
    out.owned_ = false;
  }

 private:
  std::unique_ptr<char[]> block_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

// A list of records whose texts may borrow from the store the list keeps. It offers the parts
// of std::vector that records need; the vector itself is not handed out, so the list's records
// never leave without their store.
template <typename T>
class RecordList : private std::vector<T> {
  using Base = std::vector<T>;

 public:
  using typename Base::const_iterator;
  using typename Base::const_reference;
  using typename Base::iterator;
  using typename Base::reference;
  using typename Base::size_type;
  using typename Base::value_type;

  RecordList() = default;
  RecordList(std::initializer_list<T> records) : Base(records) {}
  RecordList(std::vector<T> records) : Base(std::move(records)) {}
  RecordList(const RecordList& other) = default;
  RecordList(RecordList&&) noexcept = default;
  RecordList& operator=(const RecordList& other) {
    if (this != &other) {
      Base::operator=(other);
      texts_ = other.texts_;  // every record now owns its texts, so the old block goes
    }
    return *this;
  }
  RecordList& operator=(RecordList&&) noexcept = default;

  using Base::at;
  using Base::back;
  using Base::begin;
  using Base::capacity;
  using Base::cbegin;
  using Base::cend;
  using Base::clear;
  using Base::data;
  using Base::emplace_back;
  using Base::empty;
  using Base::end;
  using Base::erase;
  using Base::front;
  using Base::insert;
  using Base::operator[];
  using Base::pop_back;
  using Base::push_back;
  using Base::reserve;
  using Base::resize;
  using Base::size;

  // The store that texts of this list's records may borrow from; for the list's reader.
  TextStore& texts() noexcept { return texts_; }

  friend bool operator==(const RecordList& a, const RecordList& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <typename Predicate>
  friend size_type erase_if(RecordList& list, Predicate predicate) {
    return std::erase_if(static_cast<Base&>(list), predicate);
  }

 private:
  TextStore texts_;
};

}  // namespace vondrel
