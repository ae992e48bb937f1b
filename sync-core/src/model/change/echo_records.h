#pragma once

// The two sides of an echo check: what a client mutation is expected to look
// like when the remote change feed reports it back (built from the mutation's
// echo expectation), and what a reported change actually shows (built from the
// change). Both carry only the parts the comparison reads.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::core {

// The values are the ones the echo comparison is defined over; a file create
// and a folder create are one kind told apart by the folder flag.
enum class EchoMutationKind : std::uint8_t { create = 0, content_update = 1, rename = 2, move = 3, deletion = 4 };

// Where an item sits: its parent and its name there.
struct EchoNamePair {
  std::string parent_item_id;
  std::string name;

  friend bool operator==(const EchoNamePair&, const EchoNamePair&) = default;
};

struct ExpectedEcho {
  std::string key;  // the mutation's client mutation id, lower-case hexadecimal
  EchoMutationKind kind = EchoMutationKind::create;
  std::optional<std::string> item_id;  // none for a create, whose item is not known yet
  std::optional<bool> is_folder;
  std::optional<EchoNamePair> parent_and_name;
  std::optional<std::string> fingerprint;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> base_revision;  // the echo must come at a newer revision

  friend bool operator==(const ExpectedEcho&, const ExpectedEcho&) = default;
};

struct ObservedEcho {
  std::optional<std::string> key;  // the client mutation id the change carries, if any
  bool tombstone = false;
  bool tombstone_is_folder = false;  // the item kind a tombstone reports
  std::optional<bool> is_folder;     // the kind of an upserted item
  std::string item_id;
  std::optional<EchoNamePair> parent_and_name;
  std::optional<std::string> fingerprint;
  std::optional<std::uint64_t> size;
  std::uint64_t revision = 0;

  friend bool operator==(const ObservedEcho&, const ObservedEcho&) = default;
};

}  // namespace velmora::core
