#pragma once

// The context of an office editor's continuation: what the conflict store
// recorded about the source file of a save-by-replacement, handed to the
// reconciler, the provider host and the conflict service. The callers re-check
// the source on disk against it before they act on the file it names.

#include <cstdint>
#include <optional>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"

namespace velmora::core {

// The stable identity facts of a file as the platform layer reads them.
// Only facts carrying marker 1 can be compared; the field meanings belong
// to the layer that builds them, the comparison here is field by field.
struct OfficeSourceFacts {
  std::uint32_t marker = 0;
  std::uint64_t value_1 = 0;
  std::uint64_t value_2 = 0;  // 0 means "not known" and never matches
  Digest32 identity_1{};
  std::uint64_t value_3 = 0;
  std::uint64_t value_4 = 0;
  std::uint64_t value_5 = 0;
  Digest32 identity_2{};
  std::uint64_t value_6 = 0;
  std::uint8_t byte_value = 0;
};

// One step of the continuation chain, of the lead entry's kind.
struct OfficeContinuationEntry {
  std::string local_object_id;
  std::int64_t sequence = 0;
};

struct OfficeContinuationContext {
  std::vector<OfficeContinuationEntry> entries;  // never empty
  std::string relative_path;                     // components joined by "/"
  std::string recorded_path;
  Digest32 recorded_identity{};
  OfficeSourceFacts recorded_facts;

  // Every entry but the last, in order; nothing is copied. An empty list is a
  // broken record and stops the caller.
  std::span<const OfficeContinuationEntry> entries_before_last() const;

  // The relative path cut at every "/", empty pieces included: "" gives one
  // empty piece, "a/" gives "a" and "". The pieces view this record's text.
  class PathPieces;
  PathPieces split_relative_path_components() const;
};

// Walks a "/"-joined path piece by piece without copying.
class OfficeContinuationContext::PathPieces {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view rest, bool done) : rest_(rest), done_(done) {}
    std::string_view operator*() const { return rest_.substr(0, rest_.find('/')); }
    iterator& operator++() {
      const auto cut = rest_.find('/');
      if (cut == std::string_view::npos) {
        done_ = true;
      } else {
        rest_.remove_prefix(cut + 1);
      }
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const {
      return done_ == other.done_ && (done_ || rest_.data() == other.rest_.data());
    }

   private:
    std::string_view rest_;
    bool done_ = true;
  };

  explicit PathPieces(std::string_view path) : path_(path) {}
  iterator begin() const { return iterator(path_, false); }
  iterator end() const { return iterator(path_, true); }

 private:
  std::string_view path_;
};

inline OfficeContinuationContext::PathPieces OfficeContinuationContext::split_relative_path_components() const {
  return PathPieces(relative_path);
}

// Gives the context back when the fresh observation of its source matches
// what was recorded (exact path bytes, identity and every fact), nothing
// otherwise; a mismatch releases the context.
std::optional<OfficeContinuationContext> confirm_observation(OfficeContinuationContext context,
                                                             const OfficeSourceFacts& observed,
                                                             std::string_view resolved_path,
                                                             const Digest32& observed_identity);

}  // namespace velmora::core
