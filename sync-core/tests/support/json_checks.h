#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "model/json/codec.h"

namespace velmora::test {

// Reads `text` as T, recording a test failure (with the reader's message) when
// it does not read.
template <class T>
std::optional<T> read_ok(std::string_view text) {
  auto r = core::json::read<T>(text);
  if (!r) {
    ADD_FAILURE() << "refused: " << text << "\n  with: " << r.error().describe();
    return std::nullopt;
  }
  return std::move(*r);
}

// `text` must be refused with a message containing `fragment`; returns the error.
template <class T>
core::json::Error expect_refused(std::string_view text, std::string_view fragment) {
  auto r = core::json::read<T>(text);
  if (r) {
    ADD_FAILURE() << "accepted: " << text;
    return {};
  }
  EXPECT_NE(r.error().message.find(fragment), std::string::npos)
      << "message: " << r.error().message << "\n  wanted: " << fragment << "\n  for: " << text;
  return r.error();
}

// For tables of documents: `text` reads, or (with `refused`, a part of the
// message) is refused.
template <class T>
void expect_read_or_refused(std::string_view text, const char* refused) {
  if (refused) {
    expect_refused<T>(text, refused);
  } else {
    read_ok<T>(text);
  }
}

// Reading the canonical `text` and writing the value back gives `text` again.
template <class T>
void expect_round_trip(std::string_view text) {
  SCOPED_TRACE(std::string(text));
  auto value = read_ok<T>(text);
  if (!value) return;
  EXPECT_EQ(core::json::write(*value), text);
}

}  // namespace velmora::test
