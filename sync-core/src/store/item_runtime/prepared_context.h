#pragma once

// The prepared context a remote-apply task keeps in the `prepared_context_json`
// column of its checkpoint row: the lease facts of the prepared apply in their
// stored form, or for a namespace restoration the generations it was prepared
// under. Every key is always written, absent values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "model/change/content_binding.h"
#include "model/digest.h"
#include "model/json/shape.h"
#include "model/manifest/manifest_item.h"
#include "model/remote_apply/stored_records.h"

namespace velmora::core {

struct StoredPreparedRemoteApplyContext {
  std::optional<std::vector<std::uint8_t>> source_file_key;
  std::uint64_t prior_identity_generation = 0;
  std::uint64_t target_identity_generation = 0;
  std::vector<std::uint8_t> target_file_identity;
  std::optional<StoredPreparedPlaceholderParent> destination_parent;
  std::string protected_component;
  RemoteItemKind item_kind = RemoteItemKind::file;
  std::uint64_t logical_size = 0;
  std::uint64_t modified_unix_ms = 0;
  std::optional<std::uint64_t> expected_usn;
  std::optional<StoredExactRemoteContentBinding> exact_content_binding;

  friend bool operator==(const StoredPreparedRemoteApplyContext&, const StoredPreparedRemoteApplyContext&) = default;
};

// Only this system writes the document, so a key it does not know means the
// text is not one of its contexts.
constexpr auto json_shape(std::type_identity<StoredPreparedRemoteApplyContext>) {
  using C = StoredPreparedRemoteApplyContext;
  return json::record<C>("StoredPreparedRemoteApplyContext",                                 //
                         json::field<&C::source_file_key>("source_file_key"),                //
                         json::field<&C::prior_identity_generation>("prior_identity_generation"),
                         json::field<&C::target_identity_generation>("target_identity_generation"),
                         json::field<&C::target_file_identity>("target_file_identity"),      //
                         json::field<&C::destination_parent>("destination_parent"),          //
                         json::field<&C::protected_component>("protected_component"),        //
                         json::field<&C::item_kind>("item_kind"),                            //
                         json::field<&C::logical_size>("logical_size"),                      //
                         json::field<&C::modified_unix_ms>("modified_unix_ms"),              //
                         json::field<&C::expected_usn>("expected_usn"),                      //
                         json::field<&C::exact_content_binding>("exact_content_binding"))
      .strict()
      .object_only();
}

// The prepared context of a namespace restoration task (its payload is a
// `NamespaceRestorationV1`). A stored context counts only when it is its own
// canonical writing, so a missing "case_only_recipe" reads as none but is
// never accepted as stored.
struct StoredNamespaceRestorationContext {
  std::uint8_t version = 1;
  Digest32 source_facts_digest{};
  std::uint64_t provider_generation = 0;
  std::uint64_t session_generation = 0;
  std::uint64_t plan_generation = 0;
  std::uint64_t root_authority_generation = 0;
  std::optional<StoredCaseOnlyRenameRecipe> case_only_recipe;  // letter-case-only restorations

  friend bool operator==(const StoredNamespaceRestorationContext&,
                         const StoredNamespaceRestorationContext&) = default;
};

constexpr auto json_shape(std::type_identity<StoredNamespaceRestorationContext>) {
  using C = StoredNamespaceRestorationContext;
  return json::record<C>("StoredNamespaceRestorationContext",                           //
                         json::field<&C::version>("version"),                           //
                         json::field<&C::source_facts_digest>("source_facts_digest"),   //
                         json::field<&C::provider_generation>("provider_generation"),   //
                         json::field<&C::session_generation>("session_generation"),     //
                         json::field<&C::plan_generation>("plan_generation"),           //
                         json::field<&C::root_authority_generation>("root_authority_generation"),
                         json::field<&C::case_only_recipe>("case_only_recipe"))
      .strict()
      .object_only();
}

}  // namespace velmora::core
