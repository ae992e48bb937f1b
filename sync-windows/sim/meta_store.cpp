// The sidecar of each volume: the facts Linux cannot keep (file ids,
// attributes, creation times, USNs, placeholder state and ranges, sync-root
// registrations), in machine/meta-<letter>.sqlite under the simulator root.
// The machine works on them in memory; the sidecar is written when the
// machine shuts down and read when a machine attaches to an existing root,
// so a program restarted as a new host process finds the same machine.

#include "sim/meta_store.h"

#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>

#include "sim/text.h"
#include "store/db/sql.h"

namespace velmora::winsim {

namespace sql = velmora::core::sql;

namespace {

constexpr std::string_view kSchema = R"(
CREATE TABLE volume(
  letter TEXT NOT NULL, guid TEXT NOT NULL, serial INTEGER NOT NULL, file_system TEXT NOT NULL,
  next_index INTEGER NOT NULL, journal_id INTEGER NOT NULL, next_usn INTEGER NOT NULL,
  journal_enabled INTEGER NOT NULL, usn_major_version INTEGER NOT NULL);
CREATE TABLE item(
  ino INTEGER NOT NULL, btime INTEGER NOT NULL, file_index INTEGER NOT NULL, sequence INTEGER NOT NULL,
  attributes INTEGER NOT NULL, created INTEGER NOT NULL, usn INTEGER NOT NULL, placeholder INTEGER NOT NULL,
  in_sync INTEGER NOT NULL, identity BLOB NOT NULL, logical_size INTEGER NOT NULL, pin INTEGER NOT NULL,
  on_disk BLOB NOT NULL, modified BLOB NOT NULL, link_tag INTEGER NOT NULL, PRIMARY KEY(ino, btime));
CREATE TABLE long_name(host TEXT NOT NULL PRIMARY KEY, name BLOB NOT NULL);
CREATE TABLE sync_root(
  rel TEXT NOT NULL PRIMARY KEY, provider_name TEXT NOT NULL, provider_version TEXT NOT NULL,
  identity BLOB NOT NULL, provider_id BLOB NOT NULL, policies BLOB NOT NULL);
)";

constexpr std::string_view kInsertVolume =
    "INSERT INTO volume VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kInsertItem =
    "INSERT INTO item VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
constexpr std::string_view kInsertSyncRoot = "INSERT INTO sync_root VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kInsertLongName = "INSERT INTO long_name VALUES (?1, ?2)";
constexpr std::string_view kSelectLongNames = "SELECT host, name FROM long_name";
constexpr std::string_view kSelectVolume =
    "SELECT guid, serial, file_system, next_index, journal_id, next_usn, journal_enabled, usn_major_version "
    "FROM volume";
constexpr std::string_view kSelectItems =
    "SELECT ino, btime, file_index, sequence, attributes, created, usn, placeholder, in_sync, identity, "
    "logical_size, pin, on_disk, modified, link_tag FROM item";
constexpr std::string_view kSelectSyncRoots =
    "SELECT rel, provider_name, provider_version, identity, provider_id, policies FROM sync_root";

sql::DatabaseError unreadable_row() {
  sql::DatabaseError error;
  error.kind = sql::DatabaseErrorKind::value_conversion_failure;
  error.message = "unreadable sidecar row";
  return error;
}

std::filesystem::path sidecar_path(const std::filesystem::path& root, char16_t letter) {
  return root / "machine" / (std::string("meta-") + static_cast<char>(letter) + ".sqlite");
}

sql::Bytes encode_ranges(const RangeSet& ranges) {
  sql::Bytes out;
  for (const auto& [begin, end] : ranges.ranges()) {
    for (const std::int64_t v : {begin, end}) {
      std::uint8_t bytes[8];
      std::memcpy(bytes, &v, 8);
      out.insert(out.end(), bytes, bytes + 8);
    }
  }
  return out;
}

RangeSet decode_ranges(const sql::Bytes& bytes) {
  RangeSet out;
  for (std::size_t i = 0; i + 16 <= bytes.size(); i += 16) {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::memcpy(&begin, bytes.data() + i, 8);
    std::memcpy(&end, bytes.data() + i + 8, 8);
    out.add(begin, end);
  }
  return out;
}

template <class T>
sql::Bytes raw_bytes(const T& value) {
  sql::Bytes out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

template <class T>
T from_raw_bytes(const sql::Bytes& bytes) {
  T out{};
  if (bytes.size() == sizeof(T)) std::memcpy(&out, bytes.data(), sizeof(T));
  return out;
}

sql::Result<void> write_volume(sql::Connection& db, const State& s, const Volume& volume) {
  auto tx = db.begin(sql::TransactionBehavior::immediate);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = db.execute_batch(kSchema); !r) return r;
  const std::string letter(1, static_cast<char>(volume.letter));
  if (auto r = db.execute(kInsertVolume, {letter, *to_utf8(volume.guid), volume.serial, *to_utf8(volume.file_system),
                                          volume.next_index, volume.journal_id, volume.next_usn,
                                          volume.journal_enabled, volume.usn_major_version});
      !r) {
    return std::unexpected(r.error());
  }
  for (const auto& [key, node] : s.nodes) {
    if (node->volume != &volume) continue;
    const sql::Bytes on_disk = encode_ranges(node->on_disk);
    const sql::Bytes modified = encode_ranges(node->modified);
    if (auto r = db.execute(kInsertItem, {static_cast<std::uint64_t>(node->ino), node->btime, node->index,
                                          node->sequence, node->attributes, node->created, node->usn,
                                          node->placeholder, node->in_sync, sql::blob(node->identity),
                                          node->logical_size, static_cast<std::int64_t>(node->pin),
                                          sql::blob(on_disk), sql::blob(modified), node->link_tag});
        !r) {
      return std::unexpected(r.error());
    }
  }
  // Names are UTF-16 units as they are: a name need not be valid UTF-16.
  for (const auto& [host, name] : s.long_names) {
    const auto* units = reinterpret_cast<const std::uint8_t*>(name.data());
    const std::span<const std::uint8_t> bytes(units, name.size() * sizeof(char16_t));
    if (auto r = db.execute(kInsertLongName, {host, sql::blob(bytes)}); !r) return std::unexpected(r.error());
  }
  for (const auto& reg : s.registrations) {
    if (reg->folder->volume != &volume) continue;
    const sql::Bytes id = raw_bytes(reg->provider_id);
    const sql::Bytes policies = raw_bytes(reg->policies);
    if (auto r = db.execute(kInsertSyncRoot, {reg->folder->rel, *to_utf8(reg->provider_name),
                                              *to_utf8(reg->provider_version), sql::blob(reg->identity),
                                              sql::blob(id), sql::blob(policies)});
        !r) {
      return std::unexpected(r.error());
    }
  }
  return tx->commit();
}

}  // namespace

bool save_meta(const State& s) {
  std::error_code ec;
  if (s.root.empty() || !std::filesystem::is_directory(s.root / "machine", ec)) return false;
  bool saved = true;
  for (const auto& volume : s.volumes) {
    if (volume->letter == 0) continue;  // a network share keeps no sidecar of ours
    const auto path = sidecar_path(s.root, volume->letter);
    std::filesystem::remove(path, ec);
    auto db = sql::Connection::open(path.string(), sql::OpenMode::read_write_create);
    saved = saved && db && write_volume(*db, s, *volume).has_value();
  }
  return saved;
}

bool load_meta(State& s) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(s.root / "machine", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != 13 || !name.starts_with("meta-") || !name.ends_with(".sqlite")) continue;
    auto db = sql::Connection::open(entry.path().string(), sql::OpenMode::read_only);
    if (!db) return false;
    auto volume = std::make_unique<Volume>();
    volume->letter = static_cast<char16_t>(name[5]);
    volume->host = s.root / "volumes" / std::string(1, name[5]);
    auto read_volume = db->query_single_row(kSelectVolume, {}, [&](const sql::Row& row) -> sql::Result<bool> {
      auto guid = row.text(0);
      auto serial = row.u64(1);
      auto fs = row.text(2);
      auto next_index = row.u64(3);
      auto journal = row.u64(4);
      auto next_usn = row.i64(5);
      auto enabled = row.boolean(6);
      auto version = row.i64(7);
      if (!guid || !serial || !fs || !next_index || !journal || !next_usn || !enabled || !version) return false;
      volume->guid = to_utf16(*guid);
      volume->serial = *serial;
      volume->file_system = to_utf16(*fs);
      volume->next_index = *next_index;
      volume->journal_id = *journal;
      volume->next_usn = *next_usn;
      volume->journal_enabled = *enabled;
      volume->usn_major_version = static_cast<int>(*version);
      return true;
    });
    if (!read_volume || !*read_volume) return false;
    Volume* v = volume.get();
    s.volumes.push_back(std::move(volume));
    auto items = db->query_rows(kSelectItems, {}, [&](const sql::Row& row) -> sql::Result<PersistedItem> {
      PersistedItem item;
      item.volume = v;
      auto ino = row.u64(0);
      auto btime = row.i64(1);
      auto index = row.u64(2);
      auto sequence = row.u16(3);
      auto attributes = row.u32(4);
      auto created = row.i64(5);
      auto usn = row.i64(6);
      auto placeholder = row.boolean(7);
      auto in_sync = row.boolean(8);
      auto identity = row.blob(9);
      auto size = row.i64(10);
      auto pin = row.i64(11);
      auto on_disk = row.blob(12);
      auto modified = row.blob(13);
      auto link_tag = row.u32(14);
      if (!link_tag || !ino || !btime || !index || !sequence || !attributes || !created || !usn || !placeholder || !in_sync ||
          !identity || !size || !pin || !on_disk || !modified) {
        return std::unexpected(unreadable_row());
      }
      item.ino = static_cast<ino_t>(*ino);
      item.btime = *btime;
      item.index = *index;
      item.sequence = *sequence;
      item.attributes = *attributes;
      item.created = *created;
      item.usn = *usn;
      item.placeholder = *placeholder;
      item.in_sync = *in_sync;
      item.identity = std::move(*identity);
      item.logical_size = *size;
      item.pin = static_cast<win::CF_PIN_STATE>(*pin);
      item.on_disk = decode_ranges(*on_disk);
      item.modified = decode_ranges(*modified);
      item.link_tag = *link_tag;
      return item;
    });
    if (!items) return false;
    for (auto& item : *items) s.persisted[{item.ino, item.btime}] = std::move(item);
    auto roots = db->query_rows(kSelectSyncRoots, {}, [&](const sql::Row& row) -> sql::Result<PersistedRoot> {
      auto rel = row.text(0);
      auto provider = row.text(1);
      auto version = row.text(2);
      auto identity = row.blob(3);
      auto id = row.blob(4);
      auto policies = row.blob(5);
      if (!rel || !provider || !version || !identity || !id || !policies) {
        return std::unexpected(unreadable_row());
      }
      PersistedRoot root;
      root.volume = v;
      root.rel = *rel;
      root.provider_name = to_utf16(*provider);
      root.provider_version = to_utf16(*version);
      root.identity = std::move(*identity);
      root.provider_id = from_raw_bytes<win::GUID>(*id);
      root.policies = from_raw_bytes<win::CF_SYNC_POLICIES>(*policies);
      return root;
    });
    if (!roots) return false;
    for (auto& root : *roots) s.persisted_roots.push_back(std::move(root));
    auto names = db->query_rows(kSelectLongNames, {}, [&](const sql::Row& row)
                                                       -> sql::Result<std::pair<std::string, std::u16string>> {
      auto host = row.text(0);
      auto bytes = row.blob(1);
      if (!host || !bytes || bytes->size() % 2 != 0) return std::unexpected(unreadable_row());
      std::u16string units(bytes->size() / 2, u'\0');
      if (!bytes->empty()) std::memcpy(units.data(), bytes->data(), bytes->size());
      return std::make_pair(std::move(*host), std::move(units));
    });
    if (!names) return false;
    for (auto& [host, units] : *names) s.long_names[host] = std::move(units);
  }
  return true;
}

}  // namespace velmora::winsim
