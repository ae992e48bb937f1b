#pragma once

// The proof that a rename reported by the platform moves an item of the
// sync root into the genuine recycle bin of the current user on the root's
// volume: both recycle folders at the top of that volume, the user's folder
// owned by the user, and the target name still free. The proof keeps both
// folders open, with duplicates of the handles that hold the item and its
// ancestor folders, until the rename is settled.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scanner_identity/source_chain.h"

namespace velmora::windows {

class PreparedRecycleTable;

struct ProvenRecycleFolder {
  FileIdentity identity;
  OwnedHandle handle;
  PathComponentList components;
};

struct RecycleRegistration {
  std::uint64_t request_id = 0;
  const PreparedRecycleTable* connection = nullptr;  // compared by identity only
};

struct RecycleDestination {
  OwnedHandle item_handle;
  FileIdentity root_identity;
  ProvenRecycleFolder recycle_bin;
  ProvenRecycleFolder user_folder;
  std::optional<RecycleRegistration> registration;
  std::vector<OwnedHandle> ancestor_handles;  // nearest first
  std::string target_path;  // volume root, "$Recycle.Bin", the SID text and the name
  std::string user_sid;
  OwnedHandle root_handle;
  std::weak_ptr<PreparedRecycleTable> connection;
};

// The connection's prepared destinations, keyed by the id of the rename
// request each belongs to. Destinations hold only a weak reference to it, so
// a prepared destination never keeps a closed connection alive.
class PreparedRecycleTable {
 public:
  // False once the table is closed (the destination is dropped).
  bool put(std::uint64_t request_id, std::shared_ptr<RecycleDestination> destination);
  std::shared_ptr<RecycleDestination> find(std::uint64_t request_id) const;
  // Removes the entry only when it is registered with this id and table.
  bool remove_registered(std::uint64_t request_id);
  // Drops every entry; later puts are refused.
  void close();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::map<std::uint64_t, std::shared_ptr<RecycleDestination>> entries_;
};

// A recycle name as the shell writes one: at most 255 units, no trailing
// dot or space, none of the characters NTFS refuses.
bool valid_recycle_name(std::u16string_view name);

std::expected<std::string, IdentityFailure> process_user_sid_text();
std::expected<void, IdentityFailure> owner_sid_matches(win::HANDLE handle, std::string_view sid);
std::expected<void, IdentityFailure> ensure_path_absent(std::string_view path);

std::expected<RecycleDestination, IdentityFailure> prepare_recycle_destination(const SourceChain& source,
                                                                               std::u16string_view target);
std::expected<void, IdentityFailure> revalidate_recycle_destination(const RecycleDestination& destination);
std::expected<RecycleDestination, IdentityFailure> clone_recycle_destination(const RecycleDestination& destination);
void attach_recycle_connection(RecycleDestination& destination, const std::shared_ptr<PreparedRecycleTable>& table);
// Removes the destination's entry from its connection's table when the
// connection is still alive and the entry is this registration; then drops
// the reference. Does nothing after the connection closed.
void withdraw_recycle_destination(RecycleDestination& destination);
// The moved item now lies at the target, in the folders that were proven.
bool recycle_destination_holds_arrival(const RecycleDestination& destination, win::HANDLE item,
                                       const PathComponentList& components, std::int64_t created);
void close_recycle_item_handles(RecycleDestination& destination);

}  // namespace velmora::windows
