/*
 * Manages text that either owns a heap buffer or views bytes held elsewhere, with owned_ telling
 * which. Moving steals an owned buffer but copies viewed bytes, so the destination does not depend
 * on the source's storage.
 */
#include "common/text.h"

#include <cstring>
#include <ostream>

namespace vondrel {

Text::Text(Text&& other) noexcept { take(other); }

Text& Text::operator=(const Text& other) {
  if (this != &other) {
    // Copying first leaves this object unchanged if the copy throws.
    Text copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    release();
    take(other);
  }
  return *this;
}

void Text::take(Text& other) noexcept {
  validUtf8_ = other.validUtf8_;
  if (other.owned_) {
    data_ = other.data_;
    size_ = other.size_;
    owned_ = true;
    other.owned_ = false;
  } else {
    own(other.view());
  }
  other.data_ = nullptr;
  other.size_ = 0;
}

void Text::own(std::string_view text) {
  // Overwrites data_ without freeing it, so a previous buffer must be released beforehand.
  data_ = nullptr;
  size_ = text.size();
  owned_ = false;
  if (text.empty()) return;
  char* bytes = new char[text.size()];
  std::memcpy(bytes, text.data(), text.size());
  data_ = bytes;
  owned_ = true;
}

std::ostream& operator<<(std::ostream& out, const Text& text) { return out << text.view(); }

TextStore& TextStore::operator=(const TextStore& other) noexcept {
  if (this != &other) {
    // Assignment copies nothing from the other store; it only empties this one.
    block_.reset();
    used_ = 0;
    capacity_ = 0;
  }
  return *this;
}

void TextStore::reserve(std::size_t bytes) {
  // An existing block is kept even when more is requested, so pointers into it stay valid.
  if (block_ || bytes == 0) return;
  block_.reset(new char[bytes]);
  used_ = 0;
  capacity_ = bytes;
}

}  // namespace vondrel
