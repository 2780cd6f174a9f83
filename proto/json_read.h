// Reading JSON into records: the whole text is validated first, then members are matched to
// fields and nothing is stored unless every matched member decoded. Used by proto's records, and
// by the development gateway for the messages of its own page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace proto::detail {

// Where a member's value goes; the pointer's type says what the value must be:
// a string, an array of strings, an integer 0..65535, a 64-bit integer, or any value kept as its
// raw text (a null there is a value too, "null"), copied or as a view into the reader's padded
// copy of the text (valid until the next read of this thread, and readable by ReadInPlace).
using Target = std::variant<std::string*, std::vector<std::string>*, std::uint16_t*, std::int64_t*,
                            std::optional<std::string>*, std::optional<std::string_view>*>;

struct Field {
  std::string_view name;
  Target target;
};

// Reads text, exactly one JSON value with white space allowed around it, into fields.
// record names the record in errors. A null value leaves every field unchanged when nullOk,
// and is an error otherwise.
base::Status ReadRecord(std::string_view text, std::string_view record,
                        std::span<const Field> fields, bool nullOk);

// ReadRecord for a value that a read of this thread handed out as a view (a raw member of the
// last text ReadRecord read): the text was validated with that whole text and is read where it
// lies. Any other text is read by ReadRecord.
base::Status ReadInPlace(std::string_view text, std::string_view record,
                         std::span<const Field> fields, bool nullOk);

// Length of the first JSON value of text, leading white space included; an error when text ends
// before that value does.
base::Result<std::size_t> FirstValueLen(std::string_view text);

// Checks that text is exactly one JSON value.
base::Status Validate(std::string_view text);

// The plain "session.data" of proto.h's ReadDataInput: its identifier and the raw base64 text
// (a view into text, or into the reader's copy of it, valid until the next read of this
// thread); false for any other text.
bool ReadPlainData(std::string_view text, std::size_t capacity, std::string& id,
                   std::string_view& base64);

}  // namespace proto::detail
